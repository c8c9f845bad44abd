// A campaign whose recordings have only their REC.mseed (no CSS sample
// files) gives every reader the samples of the same campaign with its CSS
// sample files: export-sds, cut in each format, the quality figures that
// index --stations measures again, and plot. A REC.mseed that does not hold
// its lines' samples is told, never read as other samples.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/recordings.h"
#include "support/serve.h"
#include "wfdisc_read/wfdisc_read.h"

namespace {

namespace fs = std::filesystem;

// Removes the CSS sample files of the campaign in `out`; how many.
int remove_sample_files(const std::string& out) {
    int removed = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() &&
            std::set<std::string>{".SHZ", ".SHN", ".SHE", ".BHZ"}.count(ext) &&
            fs::remove(e.path()))
            ++removed;
    }
    return removed;
}

// The station table of sds_campaign with KTV's SHZ row changing at
// 00:00:05 on 2 March, inside recording a: index --stations cuts a's SHZ
// line there and measures its samples again.
std::string changed_table(const e2e::TempDir& dir) {
    std::string t = e2e::read_file(dir / "st.csv");
    const std::string row = "XX,KTV,00,SHZ,2026-01-01,,";
    const size_t at = t.find(row);
    EXPECT_NE(at, std::string::npos);
    const size_t end = t.find('\n', at);
    const std::string rest = t.substr(at + row.size(), end - at - row.size());
    t.replace(at, end - at,
              "XX,KTV,00,SHZ,2026-01-01,2026-03-02T00:00:05," + rest +
                  "\nXX,KTV,00,SHZ,2026-03-02T00:00:05,," + rest);
    e2e::write_file(dir / "st2.csv", t);
    return dir / "st2.csv";
}

// The files below `got` that differ from those below `want`, "" when the
// folders hold the same files with the same bytes; "(none)" when `want`
// holds no file.
std::string differences(const std::string& want, const std::string& got) {
    const auto w = e2e::snapshot(want);
    return w.empty() ? "(none)" : e2e::folder_changes(w, e2e::snapshot(got));
}

TEST(StoredSamples, ReadersGiveTheSamplesOfTheCssFiles) {
    // The campaign without sample files: converted with --format mseed, or
    // with --format both and its sample files removed.
    const struct {
        const char* type;
        const char* format;
    } cases[] = {{"i2", "mseed"}, {"i4", "both"}, {"f4", "both"}, {"f8", "mseed"}};
    for (const auto& c : cases) {
        const char* type = c.type;
        SCOPED_TRACE(std::string("--type ") + type + " --format " + c.format);
        e2e::TempDir css, stored;
        // One conversion at a time: the recordings get the same ids in both.
        e2e::sds_campaign(css, false, {"--type", type, "-j", "1"});
        e2e::sds_campaign(stored, false, {"--type", type, "--format", c.format, "-j", "1"});
        ASSERT_EQ(remove_sample_files(stored / "out"), std::string(c.format) == "both" ? 16 : 0);

        for (const e2e::TempDir* d : {&css, &stored}) {
            const e2e::RunResult r = e2e::keldro_batch({"export-sds", *d / "out", *d / "sds"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(differences(css / "sds", stored / "sds"), "");

        for (const char* format : {"css", "mseed", "sac"}) {
            SCOPED_TRACE(std::string("cut --format ") + format);
            for (const e2e::TempDir* d : {&css, &stored}) {
                const e2e::RunResult r = e2e::keldro_batch(
                    {"cut", *d / "out", "--out", *d / (std::string("cut-") + format), "--start",
                     "2026-03-01T23:59:45", "--end", "2026-03-02T00:02:05", "--format", format});
                EXPECT_EQ(r.status, 0) << r.out << r.err;
            }
            EXPECT_EQ(differences(css / (std::string("cut-") + format),
                                  stored / (std::string("cut-") + format)),
                      "");
        }

        for (const e2e::TempDir* d : {&css, &stored}) {
            const e2e::RunResult r =
                e2e::keldro_batch({"plot", *d / "out/campaign.wfdisc", "--out", *d / "plot.png"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
        }
        const std::string plot = e2e::read_file(css / "plot.png");
        EXPECT_FALSE(plot.empty());
        EXPECT_TRUE(e2e::read_file(stored / "plot.png") == plot) << "the plots differ";

        std::string quality[2];
        for (int k = 0; k < 2; ++k) {
            const e2e::TempDir& d = k == 0 ? css : stored;
            const e2e::RunResult i =
                e2e::keldro_batch({"index", d / "out", "--stations", changed_table(d)});
            EXPECT_EQ(i.status, 0) << i.out << i.err;
            const e2e::RunResult q = e2e::keldro_batch({"quality", d / "out", "--csv"});
            EXPECT_EQ(q.status, 0) << q.out << q.err;
            quality[k] = q.out;
        }
        EXPECT_NE(quality[0].find("KTV"), std::string::npos);
        EXPECT_EQ(quality[1], quality[0]);
        // a's SHZ line, cut in two since its REC.mseed was written: each part
        // reads its samples of the one trace.
        for (const e2e::TempDir* d : {&css, &stored}) {
            const e2e::RunResult r = e2e::keldro_batch({"export-sds", *d / "out", *d / "sds2"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        EXPECT_EQ(differences(css / "sds2", stored / "sds2"), "");
    }
}

// A recording split at its time jumps: its lines over one sample file per
// channel are traces of their own in REC.mseed, each read as its line's.
TEST(StoredSamples, LinesSplitAtTimeJumpsReadTheirOwnTraces) {
    e2e::TempDir css, stored;
    for (const e2e::TempDir* d : {&css, &stored}) {
        ruvagen::RecordingDesc r = ruvagen::sample_preset();
        r.blocks = 30;
        r.wave = ruvagen::Wave::ramp;
        r.jumps = {{10, 2}, {20, 3}};
        e2e::write_recording(*d / "src/r.rvd", r);
        std::vector<std::string> convert = {
            "convert",   *d / "src", "--out", *d / "out", "--split-at-time-jumps",
            "--network", "XX",       "-q"};
        if (d == &stored) convert.insert(convert.end(), {"--format", "both"});
        const e2e::RunResult c = e2e::keldro_batch(convert);
        ASSERT_EQ(c.status, 0) << c.out << c.err;
    }
    ASSERT_EQ(remove_sample_files(stored / "out"), 4);
    const css::Wfdisc wf = css::read_wfdisc(stored / "out/r.wfdisk");
    ASSERT_EQ(wf.lines.size(), 12u);
    const std::string start = std::to_string(static_cast<int64_t>(wf.lines.front().time) - 1);
    const std::string end = std::to_string(static_cast<int64_t>(wf.lines.back().endtime) + 10);
    for (const e2e::TempDir* d : {&css, &stored}) {
        e2e::RunResult r =
            e2e::keldro_batch({"export-sds", *d / "out", *d / "sds", "--network", "XX"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = e2e::keldro_batch({"cut", *d / "out", "--out", *d / "cut", "--start", start, "--end",
                               end, "--format", "mseed", "--network", "XX"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(differences(css / "sds", stored / "sds"), "");
    EXPECT_EQ(differences(css / "cut", stored / "cut"), "");
}

// A REC.mseed whose record is not at its samples' time: the readers of its
// recording fail, naming the file, and give no samples of it.
TEST(StoredSamples, ARecMseedThatDoesNotHoldItsLinesIsTold) {
    e2e::TempDir stored;
    e2e::sds_campaign(stored, false, {"--format", "both"});
    ASSERT_EQ(remove_sample_files(stored / "out"), 16);
    std::string d = e2e::read_file(stored / "out/d.mseed");
    ASSERT_GT(d.size(), 2 * 4096u);
    ++d[4096 + 24];  // the second record's seconds
    e2e::write_file(stored / "out/d.mseed", d);
    const std::vector<std::vector<std::string>> commands = {
        {"export-sds", stored / "out", stored / "sds", "--sta", "LOM"},
        {"cut", stored / "out", "--out", stored / "cut", "--start", "2026-03-02T00:00:00", "--end",
         "2026-03-02T00:00:10", "--sta", "LOM", "--format", "mseed"},
        {"plot", stored / "out/campaign.wfdisc", "--sta", "LOM", "--out", stored / "lom.png"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const e2e::RunResult r = e2e::keldro_batch(args);
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("d.mseed: it holds no run of records of these samples"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(e2e::exists(stored / "sds/2026"));
    EXPECT_FALSE(e2e::exists(stored / "lom.png"));
}

}  // namespace
