// keldro-batch with its database lost or emptied: convert and index refuse
// and write nothing; rebuild makes the database again from the tree and the
// recordings, after which convert skips everything and no byte changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Rows = std::vector<std::vector<std::string>>;

// KELDRO_BATCH_EXE goes in as argv[0], so callers pass the subcommand first. Nothing is asserted
// here: each test checks the status, out and err of the result itself.
e2e::RunResult batch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

void gen(const std::string& path, const ruvagen::RecordingDesc& d) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(ruvagen::write_file(d, path), 0) << path;
}

// Station KTV (channels SHZ, SHN, SHE, BHZ) on `day` of January 2026.
void gen(const std::string& path, int day) {
    ruvagen::RecordingDesc s = ruvagen::sample_preset();
    s.year = 2026;
    s.month = 1;
    s.day = day;
    gen(path, s);
}

// Rows for SHZ and SHN, with a calib whose decimals the wfdisc columns cut.
const char kTable[] =
    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n"
    "XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.123456789,1,L4C,vertical\n"
    "XX,KTV,00,SHN,2026-01-01,,45.5,7.25,1200,2,0,90,0.25,1,L4C,north\n";

// Everything in OUTROOT but the database.
Files tree(const std::string& out) {
    Files f = e2e::snapshot(out);
    // The match is on the start of the relative path, so files beside the database whose names
    // begin with keldro.sqlite (a journal, say) go too. A shard database such as
    // keldro-1-of-2.sqlite does not match and stays in.
    std::erase_if(f, [](const auto& e) { return e.first.rfind("keldro.sqlite", 0) == 0; });
    return f;
}

// The database rows a rebuild must give back (ids aside: they are the
// database's own).
Rows rows(const std::string& out) {
    // Four queries are appended to one list, each with a fixed order, so two states of the
    // database compare with a plain ==. The wfdisc rows include wfid: a rebuild that numbered the
    // lines anew would differ here.
    Rows r = e2e::query(out + "/keldro.sqlite",
                        "SELECT source, rel, outdir, stem, size, mtime_ns, xxh3, status, type, formats FROM recordings"
                        " ORDER BY source");
    for (auto& l : e2e::query(out + "/keldro.sqlite",
                              "SELECT sta, chan, time, wfid, chanid, jdate, endtime, nsamp, smprate, calib, calper,"
                              " instype, segtype, datatype, clip, dir, dfile, foff, commid, lddate, pos FROM wfdisc"
                              " ORDER BY wfid"))
        r.push_back(l);
    // Only these two keys of meta are read, so other entries, such as the rebuilding mark set in
    // the last test, do not take part in the comparison.
    for (auto& l : e2e::query(out + "/keldro.sqlite",
                              "SELECT key, value FROM meta WHERE key IN ('next_wfid', 'stations_time') ORDER BY key"))
        r.push_back(l);
    for (auto& l : e2e::query(out + "/keldro.sqlite", "SELECT * FROM sitechan ORDER BY chanid")) r.push_back(l);
    return r;
}

// The summary's first line without its time.
std::string summary(const std::string& out) {
    // Gives an empty string when there is no summary, which then fails the caller's comparison.
    // The line is cut at its last " in "; without one it is returned whole.
    const size_t at = out.find("Summary: ");
    if (at == std::string::npos) return "";
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return line.substr(0, line.rfind(" in "));
}

// Each case converts, keeps the tree and the rows as the reference, loses the database, and then
// runs refusal, rebuild, a second convert and a second rebuild on that same tree. The steps depend
// on their order: each one starts from the state the one before it was checked to leave.
TEST(BatchRebuild, ALostDatabaseIsRefusedThenRebuiltToTheSameCampaign) {
    const struct {
        const char* name;
        bool stations;
        bool emptied;  // the file is cut to 0 bytes, else removed
    } cases[] = {
        {"removed", false, false},
        {"emptied", false, true},
        {"removed, with a station table", true, false},
        {"emptied, with a station table", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir tmp;
        const std::string src = tmp / "src", out = tmp / "out", csv = tmp / "st.csv";
        // Three recordings at different depths of SOURCE, on three days, so the rebuild has to
        // find outputs at the top as well as in nested folders.
        gen(src + "/top.rvd", 5);
        gen(src + "/a/d1/r1.rvd", 6);
        gen(src + "/a/d2/r2.rvd", 7);
        e2e::write_file(csv, std::string(kTable));
        std::vector<std::string> extra;
        if (c.stations) extra = {"--stations", csv};
        // The station option goes to every command of the case alike, convert, index and rebuild;
        // without a station table extra is empty and the arguments pass unchanged.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), extra.begin(), extra.end());
            return batch(args);
        };
        e2e::RunResult r = with({"convert", src, "--out", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Files before = tree(out);
        const Rows held = rows(out);
        // 3 recordings of 4 channels each give 12 lines.
        ASSERT_EQ(e2e::crlf_lines(before.at("campaign.wfdisc")).size(), 12u);

        // SQLite opens a file of 0 bytes as a valid database without tables, so this loss raises
        // no error on opening and has to be noticed separately from a missing file.
        if (c.emptied)
            e2e::write_file(out + "/keldro.sqlite", std::string());
        else
            fs::remove(out + "/keldro.sqlite");
        // The whole folder is taken here, not tree(), so that a database created by a refused
        // command counts as a change.
        const Files lost = e2e::snapshot(out);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"convert", src, "--out", out}, {"index", out}}) {
            r = with(args);
            EXPECT_EQ(r.status, 1) << args[0] << r.out;
            // The message names the resolved path, hence canonical; SOURCE is the literal word,
            // not the folder of this test.
            EXPECT_NE(r.err.find("keldro-batch rebuild " + fs::canonical(out).string() + " SOURCE"), std::string::npos)
                << args[0] << r.err;
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(e2e::folder_changes(lost, e2e::snapshot(out)), "") << args[0];
            // The number of files is compared as well, so a file merely added fails here too.
            EXPECT_EQ(e2e::snapshot(out).size(), lost.size()) << args[0];
        }

        // The station files keep their load time, also a second later.
        for (const time_t t0 = std::time(nullptr); c.stations && std::time(nullptr) == t0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r = with({"rebuild", out, src});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // All 12 lines get their old wfid because campaign.wfdisc outlived the database.
        EXPECT_EQ(r.out, "Rebuilt " + fs::canonical(out).string() +
                             "/keldro.sqlite: 3 recordings, 12 wfdisc lines (12 with their wfid from campaign.wfdisc)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(rows(out), held);
        EXPECT_EQ(e2e::folder_changes(before, tree(out)), "") << "after rebuild";

        r = with({"convert", src, "--out", out});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The station table has rows for SHZ and SHN only, so SHE and BHZ of each recording stay
        // without calibration: 2 channels in 3 recordings make 6.
        EXPECT_EQ(summary(r.out), std::string("Summary: 0 converted, 3 skipped, 0 changed, 0 conflicts, 0 failed") +
                                      (c.stations ? ", 6 uncalibrated" : "") + "; 0 bytes");
        EXPECT_EQ(e2e::folder_changes(before, tree(out)), "") << "after convert";
        EXPECT_EQ(tree(out).size(), before.size());
        EXPECT_EQ(rows(out), held);

        // A rebuilt database holds rows: rebuild leaves it alone.
        const Files now = e2e::snapshot(out);
        r = with({"rebuild", out, src});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("holds 3 recordings; rebuild does not overwrite it: move it away first"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(e2e::folder_changes(now, e2e::snapshot(out)), "");
    }
}

// Sets up three situations at once: r1 and r3 have both recording and outputs, r2 has only its
// outputs, and new.rvd has only its recording.
TEST(BatchRebuild, OutputsWithoutTheirRecordingAreLeftOutAndTold) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    gen(src + "/a/r1.rvd", 5);
    gen(src + "/a/r2.rvd", 6);
    gen(src + "/b/r3.rvd", 7);
    ASSERT_EQ(batch({"convert", src, "--out", out}).status, 0);
    const Files before = tree(out);
    fs::remove(out + "/keldro.sqlite");
    fs::remove(src + "/a/r2.rvd");
    gen(src + "/c/new.rvd", 8);

    e2e::RunResult r = batch({"rebuild", out, src});
    // Status 1 although a database was made: something in the tree was left out of it.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string root = fs::canonical(out).string();
    EXPECT_EQ(r.err, "keldro-batch: " + root +
                         "/a/r2.wfdisk: no recording under the SOURCEs is mirrored to it; left out of the database\n");
    EXPECT_EQ(r.out, "Rebuilt " + root +
                         "/keldro.sqlite: 2 recordings, 8 wfdisc lines (8 with their wfid from campaign.wfdisc)\n"
                         "1 recording under the SOURCEs without outputs in the tree: left for convert\n"
                         "1 problem; campaign.wfdisc is left as it was (the next convert or index writes it from the"
                         " database)\n");
    // campaign.wfdisc therefore still lists r2's 4 lines beside the 8 in the database.
    EXPECT_EQ(e2e::folder_changes(before, tree(out)), "");
    EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT rel FROM recordings ORDER BY rel"),
              (Rows{{"a/r1.rvd"}, {"b/r3.rvd"}}));
    // The recording without outputs is converted; the outputs left out
    // stand in the way of none of them.
    r = batch({"convert", src, "--out", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The one converted is c/new.rvd, the two skipped are r1 and r3. r2 is not counted, as its
    // recording is gone.
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed; 60288 bytes");
}

// The three cases share one tree, which works because each is checked to leave it unchanged.
TEST(BatchRebuild, UsageErrorsAndShardDatabasesLeaveTheCampaignAlone) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    gen(src + "/a/r1.rvd", 5);
    ASSERT_EQ(batch({"convert", src, "--out", out}).status, 0);
    fs::remove(out + "/keldro.sqlite");
    // The shard database is there in all three cases, yet the first two must still name the
    // problem with their arguments. It is empty, so the refusal in the third does not depend on
    // any rows in it.
    e2e::write_file(out + "/keldro-1-of-2.sqlite", std::string());
    const Files lost = e2e::snapshot(out);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"rebuild", out}, 2, "SOURCE is required"},
        {{"rebuild", out, tmp / "nowhere"}, 2, "Cannot open SOURCE " + tmp / "nowhere"},
        {{"rebuild", out, src}, 2, "keldro-1-of-2.sqlite is there: keldro-batch index folds it"},
    };
    for (const auto& c : cases) {
        e2e::RunResult r = batch(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(e2e::folder_changes(lost, e2e::snapshot(out)), "") << c.err;
    }
}

}  // namespace

namespace {

// A rebuild killed after its database was put in place (it is marked as
// rebuilding until the index and station files follow) is run again to the
// same campaign, and the temporary file it left goes.
TEST(BatchRebuild, ARebuildKilledAfterItsDatabaseIsInPlaceIsRunAgain) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    gen(src + "/a/r1.rvd", 5);
    gen(src + "/b/r2.rvd", 6);
    e2e::write_file(tmp / "st.csv", kTable);
    ASSERT_EQ(batch({"convert", src, "--out", out, "--stations", tmp / "st.csv"}).status, 0);
    const Files before = tree(out);
    fs::remove(out + "/keldro.sqlite");
    ASSERT_EQ(batch({"rebuild", out, src, "--stations", tmp / "st.csv"}).status, 0);
    // The reference is a rebuild that ran to its end, so the repeated one is held to the rows of a
    // finished rebuild.
    const Rows rebuilt = rows(out);
    // As a kill between the rename and the end leaves it.
    e2e::query(out + "/keldro.sqlite", "INSERT OR REPLACE INTO meta(key, value) VALUES('rebuilding', 1)");
    // Stands for an index file whose writing was cut off before it got its final name.
    e2e::write_file(out + "/.tmp.campaign.wfdisc.Ab12Cd", "half\n");
    e2e::RunResult r = batch({"rebuild", out, src, "--stations", tmp / "st.csv"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recovered: removed 1 temporary file a killed run left in "), std::string::npos) << r.out;
    // The reference tree was taken before the temporary file was written, so it must be gone
    // again.
    EXPECT_EQ(e2e::folder_changes(before, tree(out)), "");
    EXPECT_EQ(rows(out), rebuilt);
    // Finished, it is the campaign's: another rebuild refuses it.
    r = batch({"rebuild", out, src});
    // The run above accepted a database with rows because of its rebuilding mark; the refusal here
    // shows that the mark was cleared at the end.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
}

}  // namespace

namespace {

// What a conversion measures beside the outputs, by recording: the quality
// figures, the block stamps and the positions.
Rows health(const std::string& out) {
    const std::string db = out + "/keldro.sqlite";
    Rows r = e2e::query(db,
                        "SELECT r.rel, q.pos, q.day, q.samples, q.min, q.max, q.sum, q.sumsq, q.clipped, q.flat"
                        " FROM quality q JOIN recordings r ON r.id = q.recording ORDER BY r.rel, q.pos, q.day");
    for (auto& l : e2e::query(db, "SELECT r.rel, b.block, b.blocks, b.stamp, b.implied, b.diff, b.note FROM"
                                  " block_stamps b JOIN recordings r ON r.id = b.recording ORDER BY r.rel, b.block"))
        r.push_back(l);
    for (auto& l : e2e::query(db, "SELECT r.rel, p.headers, p.lat, p.lon, p.alt FROM block_positions p"
                                  " JOIN recordings r ON r.id = p.recording ORDER BY r.rel"))
        r.push_back(l);
    return r;
}

// The figures of the samples and the block headers are measured again from
// the tree and the recordings, as convert measured them: quality and timing
// say what they said before the database was lost. A recording that no
// longer gives the lines of its outputs is not the one converted: it is
// left out.
TEST(BatchRebuild, TheQualityFiguresStampsAndPositionsAreMeasuredAgain) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "lines split at time jumps" : "lines as converted");
        e2e::TempDir tmp;
        const std::string src = tmp / "src", out = tmp / "out";
        ruvagen::RecordingDesc jump = ruvagen::sample_preset();
        jump.jumps = {{10, 2}};
        jump.position = true;
        jump.pos = {45.5, 7.25, 1200, 0};
        gen(src + "/a/jump.rvd", jump);
        ruvagen::RecordingDesc undated = ruvagen::sample_preset();
        undated.day = 2;
        undated.later = ruvagen::LaterDates::shifted;
        gen(src + "/b/undated.rvd", undated);
        gen(src + "/b/plain.rvd", 7);
        std::vector<std::string> args = {"convert", src, "--out", out};
        if (split) args.push_back("--split-at-time-jumps");
        e2e::RunResult r = batch(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Files before = tree(out);
        const Rows held = rows(out), measured = health(out);
        ASSERT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM block_stamps WHERE note = ''"),
                  (Rows{{"1"}}));
        ASSERT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM block_positions"), (Rows{{"1"}}));
        const e2e::RunResult quality = batch({"quality", out}), timing = batch({"timing", out});
        ASSERT_EQ(quality.status, 0) << quality.err;

        fs::remove(out + "/keldro.sqlite");
        r = batch({"rebuild", out, src});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(rows(out), held);
        EXPECT_EQ(health(out), measured);
        for (const auto& [name, was] : {std::pair{"quality", quality}, {"timing", timing}}) {
            const e2e::RunResult now = batch({name, out});
            EXPECT_EQ(now.status, was.status) << name << now.err;
            EXPECT_EQ(now.out, was.out) << name;
            EXPECT_EQ(now.err, was.err) << name;
        }
        EXPECT_EQ(e2e::folder_changes(before, tree(out)), "");

        // The recording replaced by one with more blocks (its outputs
        // stay): its stamps are not those of the outputs.
        ruvagen::RecordingDesc longer = jump;
        longer.blocks += 1;
        gen(src + "/a/jump.rvd", longer);
        fs::remove(out + "/keldro.sqlite");
        r = batch({"rebuild", out, src});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "keldro-batch: " + fs::canonical(out).string() + "/a/jump.wfdisk: the recording " + src +
                             "/a/jump.rvd does not give its lines (it changed since it was converted); left out of"
                             " the database\n");
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT rel FROM recordings ORDER BY rel"),
                  (Rows{{"b/plain.rvd"}, {"b/undated.rvd"}}));
    }
}

}  // namespace

namespace {

// A disk that fills (or a sync that fails) while the new database is made
// and put in place: the rebuild says so and ends with 1, no database is in
// place (none that other commands would take for the campaign's), nothing
// else changes, and a rebuild with room gives the campaign back.
TEST(BatchRebuild, AFullDiskLeavesNoDatabaseInPlace) {
    if (e2e::run({STRACE_EXE, "-f", "-qq", "-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace a child here";
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    for (int i = 1; i <= 6; ++i) gen(src + "/d" + std::to_string(i) + "/r.rvd", i);
    ASSERT_EQ(batch({"convert", src, "--out", out}).status, 0);
    const std::string root = fs::canonical(out).string();
    const Files before = tree(out);
    const Rows held = rows(out);
    fs::remove(out + "/keldro.sqlite");
    const std::string made = root + "/.keldro-staging/main/rebuild.sqlite";
    const struct {
        const char* what;
        std::string path, inject, err;
    } cases[] = {
        // Its first write sets WAL mode; the checkpoint writes the rest.
        {"the new database's checkpoint", made, "pwrite64:error=ENOSPC:when=2+",
         made + ": database or disk is full; no database was put in place"},
        {"syncing the new database", made, "fsync:error=EIO", "; no database was put in place"},
        {"the log of the database in place", root + "/keldro.sqlite-wal", "pwrite64:error=ENOSPC",
         "; the rebuilt database was removed again, none is in place"},
    };
    // LeakSanitizer (of a sanitized build) cannot run under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") +
                                      "detect_leaks=0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::RunResult r =
            e2e::run({"/usr/bin/env", no_leak_check, STRACE_EXE, "-f", "-qq", "-o", "/dev/null", "-e",
                      "trace=pwrite64,fsync", "-e", "inject=" + c.inject, "-P", c.path, KELDRO_BATCH_EXE, "rebuild", out,
                      src});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(e2e::folder_changes(before, tree(out)), "");
        // No database, its side files or temporary file anywhere.
        std::vector<std::string> left;
        for (const auto& [name, bytes] : e2e::snapshot(out))
            if (!before.count(name)) left.push_back(name);
        EXPECT_EQ(left, std::vector<std::string>{});
        // The campaign is still one whose database is lost.
        r = batch({"status", out});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("keldro-batch rebuild " + root + " SOURCE"), std::string::npos) << r.err;

        r = batch({"rebuild", out, src});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(rows(out), held);
        fs::remove(out + "/keldro.sqlite");
    }
}

}  // namespace
