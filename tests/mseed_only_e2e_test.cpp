// convert --format mseed: each recording keeps its wfdisc file and REC.mseed
// but no CSS sample file, and the campaign stays whole through re-runs,
// checks, moves, forget, rebuild and kills.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Rows = std::vector<std::vector<std::string>>;

e2e::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KELDRO_BATCH_EXE);
    args.insert(args.end(), {"--network", "XX"});
    return e2e::run(args);
}

void write_recording(const std::string& path, int hour) {
    ruvagen::RecordingDesc d = e2e::three_channel_desc();
    d.hour = hour;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(ruvagen::write_file(d, path), 0);
}

Files outputs(const std::string& out) { return e2e::campaign_outputs(out); }

// Two recordings in the folder d of `src`.
struct Campaign {
    e2e::TempDir tmp;
    std::string src = tmp / "src";
    Campaign() {
        write_recording(src + "/d/r1.rvd", 0);
        write_recording(src + "/d/r2.rvd", 1);
    }
    // The outputs a fresh run with `format` makes of the sources as they are.
    Files fresh(const std::string& format, const std::string& name) {
        const std::string out = tmp / name;
        const e2e::RunResult r = run({"convert", src, "--out", out, "--format", format});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return outputs(out);
    }
};

// What a --format both campaign of the folder d holds without the lines'
// sample files.
Files without_samples(const Files& both) {
    Files want = both;
    for (const e2e::WfdiscLine& l : e2e::wfdisc_lines(both.at("campaign.wfdisc"))) want.erase("d/" + l.dfile);
    return want;
}

std::string summary(const std::string& out) {
    const size_t at = out.find("Summary: ");
    if (at == std::string::npos) return out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return line.substr(0, line.rfind(';'));
}

TEST(MseedOnly, KeepsNoSampleFileAndTheSameMiniseedAndStaysWhole) {
    Campaign c;
    const Files both = c.fresh("both", "both");
    const Files want = without_samples(both);
    ASSERT_EQ(want.size(), both.size() - 6);
    ASSERT_EQ(want.count("d/r1.mseed"), 1u);
    const std::string out = c.tmp / "out";
    ASSERT_EQ(run({"convert", c.src, "--out", out, "--format", "mseed"}).status, 0);
    // REC.mseed and campaign.wfdisc as a --format both campaign has them:
    // its lines name sample files that are not there.
    EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
    EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT DISTINCT formats FROM recordings"), (Rows{{"mseed"}}));
    EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM quality"),
              e2e::query(c.tmp / "both/keldro.sqlite", "SELECT count(*) FROM quality"));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", c.src, "--out", out, "--format", "mseed"},
          {"convert", c.src, "--out", out},
          {"convert", c.src, "--out", out, "--format", "mseed", "--verify"}}) {
        const e2e::RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(summary(r.out), "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed") << r.out;
    }
    const e2e::RunResult st = e2e::run({KELDRO_BATCH_EXE, "status", out});
    EXPECT_EQ(st.status, 0) << st.out;
    EXPECT_NE(st.out.find("  done     2\n  failed   0\n  changed  0\n  conflict 0\n  missing  0\n"), std::string::npos)
        << st.out;
    EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
}

TEST(MseedOnly, ACssCampaignDropsItsSampleFilesOnlyWithReplace) {
    Campaign c;
    const Files want = c.fresh("mseed", "ref");
    const std::string out = c.tmp / "out";
    ASSERT_EQ(run({"convert", c.src, "--out", out}).status, 0);
    const Files css = outputs(out);
    e2e::RunResult r = run({"convert", c.src, "--out", out, "--format", "mseed"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("  2 converted with other options: --format mseed (was css); --replace converts them again"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::folder_changes(css, outputs(out)), "");
    r = run({"convert", c.src, "--out", out, "--format", "mseed", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
    // And back: CSS files again are a conversion, asked for.
    r = run({"convert", c.src, "--out", out, "--format", "both"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("--format both (was mseed)"), std::string::npos) << r.out;
}

TEST(MseedOnly, AMovedRecordingTakesItsOutputsAndForgetRemovesThem) {
    Campaign c;
    const std::string out = c.tmp / "out";
    ASSERT_EQ(run({"convert", c.src, "--out", out, "--format", "mseed"}).status, 0);
    fs::rename(c.src + "/d", c.src + "/e");
    e2e::RunResult r = run({"convert", c.src, "--out", out, "--format", "mseed"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("its outputs moved to e/r1.*"), std::string::npos) << r.out;
    // As a fresh campaign of the moved recordings, dfiles renamed with them.
    const Files want = c.fresh("mseed", "ref");
    EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
    EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT DISTINCT dir, substr(dfile, 1, 3) FROM wfdisc ORDER BY 2"),
              (Rows{{"e", "r1."}, {"e", "r2."}}));
    r = run({"convert", c.src, "--out", out, "--format", "mseed", "--verify"});
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed") << r.out;

    fs::remove(c.src + "/e/r2.rvd");
    r = e2e::run({KELDRO_BATCH_EXE, "forget", out, c.src + "/e/r2.rvd", "--outputs"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Files left = want;
    left.erase("e/r2.wfdisk");
    left.erase("e/r2.mseed");
    Files now = outputs(out);
    now.erase("campaign.wfdisc");
    left.erase("campaign.wfdisc");
    EXPECT_EQ(e2e::folder_changes(left, now), "");
}

TEST(MseedOnly, ATreeWithoutSampleFilesRebuildsToTheSameCampaign) {
    Campaign c;
    const std::string out = c.tmp / "out", db = out + "/keldro.sqlite";
    ASSERT_EQ(run({"convert", c.src, "--out", out, "--format", "mseed"}).status, 0);
    const Files before = outputs(out);
    const char* held =
        "SELECT r.source, r.formats, w.sta, w.chan, w.time, w.nsamp, w.dfile, q.day, q.samples, q.min, q.max, q.sum,"
        " q.sumsq, q.clipped, q.flat FROM recordings r JOIN wfdisc w ON w.recording = r.id"
        " JOIN quality q ON q.recording = r.id AND q.pos = w.pos ORDER BY 1, 3, 4";
    const Rows rows = e2e::query(db, held);
    ASSERT_EQ(rows.size(), 6u);
    fs::remove(db);
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "rebuild", out, c.src});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::query(db, held), rows);
    EXPECT_EQ(e2e::folder_changes(before, outputs(out)), "");
    r = run({"convert", c.src, "--out", out, "--format", "mseed"});
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed") << r.out;
}

// A run killed while it puts recordings in place (moving the new wfdisc
// file in, removing a sample file that a conversion without them made
// obsolete) is finished by the next one.
TEST(MseedOnly, APlacementKilledMidwayIsFinishedByTheNextRun) {
    if (e2e::run({STRACE_EXE, "-f", "-qq", "-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    Campaign c;
    const Files want = c.fresh("mseed", "ref");
    const struct {
        const char* name;
        bool css_first;  // a CSS campaign converted again with --replace
        const char* calls;
        const char* path;
    } cases[] = {
        {"moving the wfdisc file in", false, "rename,renameat,renameat2", ".keldro-staging/main/job-1/r1.wfdisk"},
        {"removing an obsolete sample file", true, "unlink,unlinkat", "d/r1.Z"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string out = c.tmp / (std::string("out-") + std::to_string(&k - cases));
        if (k.css_first) {
            ASSERT_EQ(run({"convert", c.src, "--out", out}).status, 0);
        }
        ASSERT_EQ(k.css_first, fs::exists(out + "/d/r1.Z"));
        const e2e::RunResult killed =
            e2e::run({STRACE_EXE, "-f", "-qq", "-o", "/dev/null", "-P", out + "/" + k.path, "-e",
                      std::string("inject=") + k.calls + ":signal=SIGKILL:when=1", KELDRO_BATCH_EXE, "convert", c.src,
                      "--out", out, "--format", "mseed", "--replace", "--network", "XX", "-j", "1"});
        ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.out << killed.err;
        // Without --replace, so that r1 is as the recovery left it (the
        // killed run had not reached r2, which is still CSS then).
        e2e::RunResult r = run({"convert", c.src, "--out", out, "--format", "mseed"});
        EXPECT_EQ(r.status, k.css_first ? 1 : 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Recovered: finished moving the outputs of " + c.src + "/d/r1.rvd into place\n"),
                  std::string::npos)
            << r.out;
        const auto of_r1 = [](const Files& all) {
            Files f;
            for (const auto& [name, bytes] : all)
                if (name.rfind("d/r1.", 0) == 0) f[name] = bytes;
            return f;
        };
        EXPECT_EQ(e2e::folder_changes(of_r1(want), of_r1(outputs(out))), "");
        r = run({"convert", c.src, "--out", out, "--format", "mseed", "--replace"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM placements"), (Rows{{"0"}}));
    }
}

}  // namespace

// A changed recording converted again with --replace alone keeps the formats
// it held: its REC.mseed is not dropped, its sample files do not come back.
TEST(MseedOnly, ReplaceWithoutFormatKeepsWhatEachRecordingHeld) {
    for (const std::string format : {"both", "mseed"}) {
        SCOPED_TRACE(format);
        Campaign c;
        const std::string out = c.tmp / "out";
        ASSERT_EQ(run({"convert", c.src, "--out", out, "--format", format}).status, 0);
        write_recording(c.src + "/d/r1.rvd", 5);  // changed content
        const e2e::RunResult r = run({"convert", c.src, "--out", out, "--replace"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(summary(r.out), "Summary: 1 converted, 1 skipped, 0 changed, 0 conflicts, 0 failed");
        // The recordings' files as a fresh run makes them (campaign.wfdisc
        // lists the replaced recording's lines last).
        Files want = format == "both" ? c.fresh("both", "fresh") : without_samples(c.fresh("both", "fresh"));
        Files got = outputs(out);
        want.erase("campaign.wfdisc");
        got.erase("campaign.wfdisc");
        EXPECT_EQ(e2e::folder_changes(want, got), "");
        const std::string held = format == "both" ? "css,mseed" : "mseed";
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT DISTINCT formats FROM recordings"), (Rows{{held}}));
    }
}
