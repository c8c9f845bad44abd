// keldro-batch end to end: the real executable over generated campaigns,
// checked against single keldro runs byte for byte.
#include <gtest/gtest.h>
#include <pty.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "campaign/session/schema.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

using e2e::query;

using Files = std::map<std::string, std::string>;
namespace fs = std::filesystem;

std::string batch() { return KELDRO_BATCH_EXE; }

// A recording of the sample layout with its own station, start and length.
ruvagen::RecordingDesc station_desc(const std::string& station, int day, int hour, int64_t blocks = 30) {
    // Year, month, channels and waveform stay those of the preset. The sizes the tests expect
    // follow from the block count: 30 blocks make 60288 bytes and 20 make 41728, so a block adds
    // 1856 bytes to a fixed 4608.
    ruvagen::RecordingDesc s = ruvagen::sample_preset();
    s.station = station;
    s.day = day;
    s.hour = hour;
    s.blocks = blocks;
    return s;
}

// A failed ASSERT leaves this helper but not the test that called it, which is why the path is
// part of the message. Such an ASSERT also needs a function returning void.
void gen(const std::string& path, const ruvagen::RecordingDesc& s) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(ruvagen::write_file(s, path), 0) << path;
}

// Relative recording path -> its description.
using Campaign = std::map<std::string, ruvagen::RecordingDesc>;

// Two stations over two days in nested folders, one recording at the top.
Campaign small_campaign() {
    // One name ends in .RVD, so the expected count of six also shows that the default choice of
    // recordings ignores case. The map keeps the paths sorted and unique.
    return {{"top.rvd", station_desc("TOP", 1, 0)},
            {"ST1/day1/h00.rvd", station_desc("ST1", 1, 0)},
            {"ST1/day1/h01.RVD", station_desc("ST1", 1, 1)},
            {"ST1/day2/h00.rvd", station_desc("ST1", 2, 0)},
            {"ST2/day1/h00.rvd", station_desc("ST2", 1, 0)},
            {"ST2/day2/h03.rvd", station_desc("ST2", 2, 3)}};
}

void write_campaign(const std::string& root, const Campaign& c) {
    for (const auto& [rel, s] : c) gen(root + "/" + rel, s);
}

// The files keldro itself writes for one recording, named as the mirrored
// tree holds them.
Files keldro_files(const e2e::TempDir& tmp, const std::string& rec, const std::string& rel, const std::string& type) {
    // The counter gives each call its own output folder, so the files of two reference runs under
    // one tmp cannot mix in a snapshot.
    static int n = 0;
    std::string out = tmp / ("ref" + std::to_string(++n));
    fs::create_directories(out);
    e2e::RunResult r = e2e::run({e2e::keldro_exe(), rec, out, "/t:" + type});
    EXPECT_EQ(r.status, 0) << r.out;
    Files f;
    std::string folder = fs::path(rel).parent_path().string();
    // Only the folder of rel is used: the file names come from what keldro wrote for rec. A caller
    // that passes a rec and a rel with different file names would get the names of rec.
    for (const auto& [name, bytes] : e2e::snapshot(out)) f[folder.empty() ? name : folder + "/" + name] = bytes;
    return f;
}

// The converted tree: everything but the database and the hidden folders.
Files tree(const std::string& outroot) {
    // The dot test looks at the first character of the relative path, so it drops hidden entries
    // at the top alone. A name such as S2/day1/.tmp.x.Ab12Cd stays in the result, which the test
    // of left temporary files depends on. The keldro prefix also covers files that SQLite puts
    // beside the database.
    Files f;
    for (const auto& [name, bytes] : e2e::snapshot(outroot))
        if (name.rfind("keldro", 0) != 0 && name[0] != '.' && name != "campaign.wfdisc") f[name] = bytes;
    return f;
}

// Columns of a wfdisc line: [from, to).
std::string col(const std::string& line, size_t from, size_t to) {
    std::string s = line.substr(from, to - from);
    // A column of blanks ends up empty: the first search finds nothing and erases the whole
    // string, and the second then yields npos + 1, which is 0.
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}
// Offsets count from 0 and the end is excluded, so wfid is 8 wide, dir 64 and dfile 32, with one
// blank between dir and dfile.
constexpr size_t kWfid[] = {34, 42}, kDir[] = {148, 212}, kDfile[] = {213, 245};


// keldro-batch COMMAND ARGS..., in `cwd` when given.
e2e::RunResult batch_command(const char* command, const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {batch(), command};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::RunOptions o;
    o.cwd = cwd;
    return e2e::run(argv, o);
}

e2e::RunResult convert(const std::vector<std::string>& args, const std::string& cwd = "") {
    return batch_command("convert", args, cwd);
}

// The summary's first line without its time.
std::string summary(const std::string& out) {
    size_t at = out.find("Summary: ");
    // Without a summary the result is empty, so a comparison fails and prints the expected text
    // instead of throwing from substr.
    if (at == std::string::npos) return "";
    std::string line = out.substr(at, out.find('\n', at) - at);
    // The last " in " is the one before the elapsed time, which differs from run to run and cannot
    // be compared.
    return line.substr(0, line.rfind(" in "));
}

TEST(Batch, TreeIsMirroredByteForByteAndTheIndexMatchesTheDatabase) {
    // The two types differ in both width and kind, a 2-byte integer and an 8-byte float, so the
    // comparison with keldro covers both paths of sample output.
    for (const std::string type : {"i2", "f8"}) {
        e2e::TempDir tmp;
        Campaign c = small_campaign();
        write_campaign(tmp / "src", c);
        e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--type", type, "-j", "3"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The bytes are those of the recordings, not of the samples written: 6 x 60288 = 361728
        // for i2 and f8 alike.
        EXPECT_EQ(summary(r.out), "Summary: 6 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed; 361728 bytes");

        Files want;
        // merge keeps the entry already there when a name occurs twice. Here the recordings have
        // distinct paths, so nothing is lost and the union is the whole expected tree.
        for (const auto& [rel, s] : c) want.merge(keldro_files(tmp, tmp / ("src/" + rel), rel, type));
        EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "") << type;

        // Each index line is its recording's own line with the folder as dir
        // and a campaign wfid; ids run from 1 in index order.
        std::vector<std::string> index = e2e::crlf_lines(e2e::read_file(tmp / "out/campaign.wfdisc"));
        // Six recordings of four channels each give 24 lines.
        ASSERT_EQ(index.size(), 24u);
        // The time is formatted by SQLite with the format of the wfdisc column, so that it can be
        // compared as text with the 17 characters of the line, leading blanks included.
        std::vector<std::vector<std::string>> db =
            query(tmp / "out/keldro.sqlite",
                  "SELECT sta, chan, printf('%17.5f', time), wfid, dir, dfile, nsamp, datatype FROM wfdisc"
                  " ORDER BY wfid");
        ASSERT_EQ(db.size(), index.size());
        for (size_t i = 0; i < index.size(); ++i) {
            const std::string& line = index[i];
            ASSERT_EQ(line.size(), 283u);
            std::string dir = col(line, kDir[0], kDir[1]), dfile = col(line, kDfile[0], kDfile[1]);
            // The index is in the order of its ids, so the line at position i carries i + 1. The
            // query sorts by wfid for the same reason, which lets both lists be walked with one
            // subscript.
            EXPECT_EQ(col(line, kWfid[0], kWfid[1]), std::to_string(i + 1));
            std::vector<std::string> fields = {col(line, 0, 6), col(line, 7, 15), line.substr(16, 17),
                                               std::to_string(i + 1), dir, dfile, col(line, 80, 88), col(line, 143, 145)};
            EXPECT_EQ(db[i], fields) << "line " << i + 1;
            if (i > 0) {
                // The first 33 characters are station, channel and time. As the columns are fixed
                // and the time is right-aligned, comparing them as text gives the order by name
                // and then by time.
                EXPECT_LE(index[i - 1].substr(0, 33), line.substr(0, 33)) << "not sorted at " << i + 1;
            }
            // Removing the channel extension leads back to the recording's own wfdisc file:
            // ST1/day1 with h00.SHZ gives ST1/day1/h00.wfdisk, and a dir of "." gives a file at
            // the top.
            std::string own_name = (dir == "." ? "" : dir + "/") + dfile.substr(0, dfile.rfind('.')) + ".wfdisk";
            std::string own = line;
            // The two fields that the campaign changed are set back to what keldro writes: a wfid
            // of -1 right-aligned in 8 columns, thus six blanks before it, and a dir of "."
            // followed by 63 blanks. Both replacements keep the line at its width.
            own.replace(kWfid[0], kWfid[1] - kWfid[0], std::string(kWfid[1] - kWfid[0] - 2, ' ') + "-1");
            own.replace(kDir[0], kDir[1] - kDir[0], "." + std::string(kDir[1] - kDir[0] - 1, ' '));
            // A missing wfdisc file makes at throw, which fails the test as well. The line end
            // belongs to the search text, so a longer line that merely begins alike does not pass.
            EXPECT_NE(want.at(own_name).find(own + "\r\n"), std::string::npos) << line;
        }
        EXPECT_EQ(query(tmp / "out/keldro.sqlite", "PRAGMA user_version"),
                  (std::vector<std::vector<std::string>>{{std::to_string(campaign::kSchemaVersion)}}));

        // A second run skips everything and changes no byte, of the
        // database neither.
        Files before = e2e::snapshot(tmp / "out");
        // The run takes the default number of jobs instead of three, which must not matter for the
        // result. The snapshot taken before it covers the whole output folder, so a rewritten
        // index would show too.
        r = convert({tmp / "src", "--out", tmp / "out", "--type", type});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(summary(r.out), "Summary: 0 converted, 6 skipped, 0 changed, 0 conflicts, 0 failed; 0 bytes");
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");
    }
}

TEST(Batch, ChangedRecordingIsReportedThenReplacedWithItsIdsKept) {
    e2e::TempDir tmp;
    Campaign c = small_campaign();
    write_campaign(tmp / "src", c);
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out", "-j", "2"}).status, 0);
    const std::string index1 = e2e::read_file(tmp / "out/campaign.wfdisc");
    Files tree1 = tree(tmp / "out");

    // The recording now has one channel less (no BHZ) and other samples.
    ruvagen::RecordingDesc s = station_desc("ST1", 1, 1, 20);
    s.stream = {0, 1, 2};
    s.wave = ruvagen::Wave::ramp;
    gen(tmp / "src/ST1/day1/h01.RVD", s);
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out"});
    // A change that is reported but not acted on counts as unfinished work and gives exit status
    // 1, even though no conversion failed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 5 skipped, 1 changed, 0 conflicts, 0 failed; 0 bytes");
    EXPECT_NE(r.out.find("changed   " + tmp / "src/ST1/day1/h01.RVD: changed since it was converted (size 60288 -> "), std::string::npos) << r.out;
    // Reporting must leave the converted files as they were, while the row takes the new status.
    // The two checks here separate what happens to the tree from what happens to the database.
    EXPECT_EQ(e2e::folder_changes(tree1, tree(tmp / "out")), "");
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT status FROM recordings WHERE rel='ST1/day1/h01.RVD'"),
              (std::vector<std::vector<std::string>>{{"changed"}}));

    r = convert({tmp / "src", "--out", tmp / "out", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 5 skipped, 0 changed, 0 conflicts, 0 failed; " +
                                  std::to_string(ruvagen::file_bytes(s)) + " bytes");
    Files want = tree1;
    // The old outputs have to be taken out first, because merge would keep their bytes under the
    // same names. BHZ is not put back by the new reference run, so a BHZ file left behind would be
    // reported as a difference.
    for (const char* ext : {"wfdisk", "SHZ", "SHN", "SHE", "BHZ"}) want.erase(std::string("ST1/day1/h01.") + ext);
    want.merge(keldro_files(tmp, tmp / "src/ST1/day1/h01.RVD", "ST1/day1/h01.RVD", "i4"));
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "");

    // Every line keeps its id, those of the recording converted again too
    // (which has lost its BHZ channel).
    std::map<std::string, std::string> ids1, ids2;
    // The key is the rest of the line from dir on. It stands after the wfid column and names the
    // sample file, so lines of the two indexes can be paired without using the id under test.
    for (const std::string& l : e2e::crlf_lines(index1)) ids1[l.substr(kDir[0])] = col(l, kWfid[0], kWfid[1]);
    for (const std::string& l : e2e::crlf_lines(e2e::read_file(tmp / "out/campaign.wfdisc")))
        ids2[l.substr(kDir[0])] = col(l, kWfid[0], kWfid[1]);
    // One of the 24 lines went with the lost channel. The remaining keys must all exist in the
    // first index, or at throws.
    ASSERT_EQ(ids2.size(), 23u);
    for (const auto& [key, id] : ids2) EXPECT_EQ(ids1.at(key), id) << key;
}

// Inode and modification time of a file: equal when it was not written.
std::pair<ino_t, int64_t> file_stamp(const std::string& path) {
    // Replacing the file by a rename gives another inode, and writing it in place changes the
    // time, so the pair notices both ways of writing.
    struct stat st {};
    // The non-fatal form is needed because this function returns a value. With st zeroed
    // beforehand, a failed stat gives a defined result.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A run that changes no line leaves the index file alone; one that adds
// lines writes it anew.
TEST(Batch, TheIndexIsWrittenOnlyWhenItsLinesChange) {
    e2e::TempDir tmp;
    write_campaign(tmp / "src", small_campaign());
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    const std::string index = tmp / "out/campaign.wfdisc";
    const std::string text = e2e::read_file(index);
    const auto stamp = file_stamp(index);
    // Far enough apart for any file system's time stamps to tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The index command goes through the same comparison as convert and must leave the file alone
    // too, which the stamp below checks for both runs at once.
    r = e2e::run({batch(), "index", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(file_stamp(index), stamp);
    EXPECT_EQ(e2e::read_file(index), text);

    gen(tmp / "src/ST3/day1/h00.rvd", station_desc("ST3", 1, 0));
    r = convert({tmp / "src", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = e2e::crlf_lines(e2e::read_file(index));
    // The new recording adds four lines to the 24. Counting the lines of ST3 below shows that the
    // growth comes from it and not from repeated old lines.
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ST3 ", 0) == 0; }), 4);
}

// An index removed, edited or replaced behind the database's back is written
// again by the next run, by convert and by index alike.
TEST(Batch, ASpoiltIndexIsWrittenAgain) {
    // The lambdas capture nothing and so convert to plain function pointers. An ASSERT inside one
    // ends that lambda alone; the loop therefore checks afterwards that the index really differs.
    const std::vector<std::pair<std::string, void (*)(const std::string&)>> spoil = {
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        {"one byte edited in place",
         [](const std::string& p) {
             int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // The edit keeps the size and the inode. The first line belongs to ST1, so the X does
             // change a byte.
             ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
             ::close(fd);
         }},
        {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 283), 0); }},
        {"replaced by another file",
         [](const std::string& p) {
             // 285 bytes are one whole line with its CR LF. The file is well formed and has a new
             // inode, unlike the cut at 283 bytes, which keeps the inode and loses the line end.
             e2e::write_file(p + ".new", e2e::read_file(p).substr(0, 285));
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
    };
    for (const std::string command : {"convert", "index"}) {
        e2e::TempDir tmp;
        write_campaign(tmp / "src", small_campaign());
        ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
        const std::string index = tmp / "out/campaign.wfdisc";
        const std::string text = e2e::read_file(index);
        // Each kind of damage starts from a good index, because the run for the one before has
        // restored it. A failure to restore is therefore reported at the damage that caused it.
        for (const auto& [what, how] : spoil) {
            how(index);
            ASSERT_NE(e2e::read_file(index), text) << what;
            e2e::RunResult r = command == "convert" ? convert({tmp / "src", "--out", tmp / "out"})
                                                    : e2e::run({batch(), "index", tmp / "out"});
            EXPECT_EQ(r.status, 0) << command << ", " << what << ": " << r.out << r.err;
            EXPECT_EQ(e2e::read_file(index), text) << command << ", " << what;
        }
    }
}

// gaps reports every station and channel in index order: its span, the data
// it holds and each gap or overlap between consecutive recordings.
TEST(Batch, GapsListsEachStationAndChannelWithItsGapsAndOverlaps) {
    e2e::TempDir tmp;
    // Year and month are set here because the expected text below contains full dates and should
    // not depend on those of the preset.
    auto at = [](const std::string& sta, int day, int hour, int minute, int64_t blocks) {
        ruvagen::RecordingDesc s = station_desc(sta, day, hour, blocks);
        s.year = 2026;
        s.month = 3;
        s.minute = minute;
        return s;
    };
    // ST1: 60 s at 00:00, 60 s at 01:00. ST2: 120 s at 00:00, 60 s at 00:01.
    write_campaign(tmp / "src", {{"ST1/a.rvd", at("ST1", 1, 0, 0, 30)},
                                 {"ST1/b.rvd", at("ST1", 1, 1, 0, 30)},
                                 {"ST2/a.rvd", at("ST2", 2, 0, 0, 60)},
                                 {"ST2/b.rvd", at("ST2", 2, 0, 1, 30)}});
    // Before the first conversion there is no campaign in the folder, and gaps must fail. The
    // later case of a campaign without lines ends with 0, so the two situations can be told apart.
    e2e::RunResult r = e2e::run({batch(), "gaps", tmp / "out"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    std::string want;
    // The span ends at the last sample, 59.990 s into the recording at 100 Hz, while the gap
    // begins one interval later at 00:01:00. From there to 01:00:00 are 3540 s.
    for (const char* chan : {"BHZ", "SHE", "SHN", "SHZ"})
        want += std::string("ST1    ") + chan + "      2026-03-01 00:00:00.000 to 2026-03-01 01:00:59.990, 2 recordings,"
                " 120.000 s of data, 1 gaps, 0 overlaps\n"
                "    gap         3540.000 s  from 2026-03-01 00:01:00.000 to 2026-03-01 01:00:00.000\n";
    // The second recording lies inside the first, from 60 s to 120 s. Data time is the sum of
    // both, 120 + 60 = 180 s, so the shared minute counts twice and is reported as an overlap of
    // 60 s.
    for (const char* chan : {"BHZ", "SHE", "SHN", "SHZ"})
        want += std::string("ST2    ") + chan + "      2026-03-02 00:00:00.000 to 2026-03-02 00:01:59.990, 2 recordings,"
                " 180.000 s of data, 0 gaps, 1 overlaps\n"
                "    overlap       60.000 s  from 2026-03-02 00:01:00.000 to 2026-03-02 00:02:00.000\n";
    r = e2e::run({batch(), "gaps", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);

    // A campaign without lines says so.
    fs::create_directories(tmp / "empty");
    // The run fails for want of recordings and still leaves a campaign that gaps can open, which
    // is what the next check needs.
    ASSERT_EQ(convert({tmp / "empty", "--out", tmp / "out2"}).status, 1);  // no recordings found
    r = e2e::run({batch(), "gaps", tmp / "out2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No wfdisc lines in the campaign\n");
}

// The checksum is taken along the conversion's own reads; it must still be
// that of every byte of the file: header, blocks over several read windows,
// a cut-short last block.
TEST(Batch, StoredChecksumIsThatOfTheWholeFile) {
    e2e::TempDir tmp;
    ruvagen::RecordingDesc cut = station_desc("CK", 1, 1);
    // The cut removes bytes from the end of the file. 7 and 1001 are both less than a block of
    // 1856 bytes, so the last block stays present in part, and neither leaves a whole number of
    // 2-byte words.
    cut.cut = 7;
    ruvagen::RecordingDesc cut_more = station_desc("CK", 1, 2);
    cut_more.cut = 1001;
    // A recording of about 5 MiB needs several reads, so the checksum has to be carried from one
    // to the next.
    ruvagen::RecordingDesc big = ruvagen::bench_preset(5 << 20);
    big.station = "CK";
    big.day = 2;
    const std::map<std::string, ruvagen::RecordingDesc> cases = {
        {"whole.rvd", station_desc("CK", 1, 0)}, {"cut.rvd", cut}, {"cut-more.rvd", cut_more}, {"big.rvd", big}};
    for (const auto& [name, desc] : cases) gen(tmp / ("src/" + name), desc);
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    for (const auto& row : query(tmp / "out/keldro.sqlite", "SELECT rel, xxh3 FROM recordings")) {
        const std::string bytes = e2e::read_file(tmp / ("src/" + row[0]));
        char want[17];
        // Sixteen digits and the terminating NUL fill the buffer. The leading zeros are kept, as
        // the stored text has a fixed width.
        std::snprintf(want, sizeof want, "%016llx",
                      static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
        EXPECT_EQ(row[1], want) << row[0];
    }
    // The loop above would pass on an empty result, so the number of rows is checked separately.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM recordings")[0][0], "4");
    // The verifying run reads the files again for their checksum. Four skipped recordings show
    // that both ways of computing it agree, for the cut files too.
    EXPECT_EQ(summary(convert({tmp / "src", "--out", tmp / "out", "--verify"}).out).substr(0, 31),
              "Summary: 0 converted, 4 skipped");
}

TEST(Batch, VerifyFindsAChangeThatKeptSizeAndTime) {
    e2e::TempDir tmp;
    gen(tmp / "src/a.rvd", station_desc("VA", 1, 0));
    gen(tmp / "src/b.rvd", station_desc("VB", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    struct stat st;
    // The times are taken before the file is rewritten, as they are put back afterwards.
    ASSERT_EQ(stat((tmp / "src/b.rvd").c_str(), &st), 0);
    ruvagen::RecordingDesc s = station_desc("VB", 1, 0);
    // Another waveform with the same number of blocks gives other bytes in a file of the same
    // size.
    s.wave = ruvagen::Wave::ramp;
    gen(tmp / "src/b.rvd", s);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "src/b.rvd").c_str(), times, 0), 0);

    // With size and time unchanged, a plain run does not look at the content and skips both
    // recordings. This is the accepted limit that --verify exists for, and it shows that the check
    // below finds the change by the checksum.
    EXPECT_EQ(summary(convert({tmp / "src", "--out", tmp / "out"}).out),
              "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed; 0 bytes");
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("changed   " + tmp / "src/b.rvd: changed since it was converted (checksum "), std::string::npos)
        << r.out;
    // A change found is kept by the runs after it, until it is replaced.
    r = convert({tmp / "src", "--out", tmp / "out"});
    // This run does not verify, yet it reports the change: the status comes from the database, not
    // from a new comparison.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 1 skipped, 1 changed, 0 conflicts, 0 failed; 0 bytes");
    // Replacing clears the status and converts b.rvd alone; the unchanged a.rvd is verified and
    // skipped.
    r = convert({tmp / "src", "--out", tmp / "out", "--verify", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 1 skipped, 0 changed, 0 conflicts, 0 failed; 60288 bytes");
    Files want = keldro_files(tmp, tmp / "src/a.rvd", "a.rvd", "i4");
    want.merge(keldro_files(tmp, tmp / "src/b.rvd", "b.rvd", "i4"));
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "");
}

TEST(Batch, ConflictsAreReportedAndNothingIsOverwritten) {
    struct Case {
        const char* name;
        std::vector<std::string> recordings;  // below tmp
        std::vector<std::string> sources;     // below tmp
        const char* foreign;                  // a file already in OUTROOT, or nullptr
        int conflicts, converted;
    };
    // The last two numbers are the conflicts and the conversions of the first run. Where two
    // recordings claim the same outputs both count as conflicts, so neither wins by its order,
    // while a file of unknown origin blocks just the one recording that would write it.
    const Case cases[] = {
        {"names differing in case", {"a/d/rec.rvd", "a/d/rec.RVD", "a/d/other.rvd"}, {"a"}, nullptr, 2, 1},
        {"one path under two sources", {"a/d/rec.rvd", "b/d/rec.rvd"}, {"a", "b"}, nullptr, 2, 0},
        {"an output the database does not know", {"a/d/rec.rvd", "a/d/x.rvd"}, {"a"}, "d/rec.wfdisk", 1, 1},
    };
    for (const Case& c : cases) {
        e2e::TempDir tmp;
        // Recordings of other hours: the same names, not the same content.
        int hour = 0;
        // The hour makes the contents differ. Equal files would be taken for copies of each other
        // and listed as duplicates instead of conflicts.
        for (const std::string& rec : c.recordings) gen(tmp / rec, station_desc("CF", 1, hour++));
        if (c.foreign) {
            fs::create_directories(fs::path(tmp / ("out/" + std::string(c.foreign))).parent_path());
            e2e::write_file(tmp / ("out/" + std::string(c.foreign)), "not ours\n");
        }
        // Taken after the foreign file is written, so that file is among those that must keep
        // their bytes.
        Files before = tree(tmp / "out");
        std::vector<std::string> args;
        for (const std::string& s : c.sources) args.push_back(tmp / s);
        args.insert(args.end(), {"--out", tmp / "out"});
        // In the second run the recordings converted before are skipped, and the conflicts are
        // reported again in the same number: a conflict is not settled by having been told once.
        for (int run = 0; run < 2; ++run) {
            e2e::RunResult r = convert(args);
            EXPECT_EQ(r.status, 1) << c.name;
            std::string want = "Summary: " + std::to_string(run == 0 ? c.converted : 0) + " converted, " +
                               std::to_string(run == 0 ? 0 : c.converted) + " skipped, 0 changed, " +
                               std::to_string(c.conflicts) + " conflicts, 0 failed";
            // The text is compared up to the failed count, as the number of bytes depends on the
            // case and on the run.
            EXPECT_EQ(summary(r.out).substr(0, want.size()), want) << c.name << "\n" << r.out;
            Files now = tree(tmp / "out");
            // A file that has vanished is created empty by the subscript and so differs from its
            // earlier bytes.
            for (const auto& [name, bytes] : before) EXPECT_EQ(now[name], bytes) << c.name << ": " << name;
            // The wfdisc file of the third case exists beforehand, so a sample file is looked for
            // instead: finding one would mean that part of a conflicting recording was placed.
            EXPECT_EQ(now.count("d/rec.SHZ"), 0u) << c.name;
        }
    }
}

TEST(Batch, FailedRecordingsAreReportedAgainAndRetriedOnRequest) {
    e2e::TempDir tmp;
    gen(tmp / "src/good.rvd", station_desc("OK", 1, 0));
    // Refused at first; then repaired with its size and modification time
    // kept, so that only a retry can tell.
    std::vector<uint8_t> bytes = ruvagen::build(station_desc("FX", 1, 0));
    std::vector<uint8_t> broken = bytes;
    // The first 4608 bytes come before the first block. Zeroing them spoils the recording without
    // changing its length, so the repair later leaves the size as it was.
    std::fill(broken.begin(), broken.begin() + 4608, 0);
    e2e::write_file(tmp / "src/bad.rvd", broken);
    struct stat st;
    ASSERT_EQ(stat((tmp / "src/bad.rvd").c_str(), &st), 0);

    std::vector<std::string> args = {tmp / "src", "--out", tmp / "out", "--report", tmp / "r.json"};
    e2e::RunResult r = convert(args);
    EXPECT_EQ(r.status, 1);
    const std::string failed = "failed    " + tmp / "src/bad.rvd" + ": Bad recording: ";
    ASSERT_NE(r.out.find(failed), std::string::npos) << r.out;
    // The whole message is kept without its line end. The later run has to repeat it word for
    // word.
    std::string line = r.out.substr(r.out.find(failed), r.out.find('\n', r.out.find(failed)) - r.out.find(failed));
    // The report is searched for what follows the path, since its entries hold the reason
    // separately from the label and the name.
    EXPECT_NE(e2e::read_file(tmp / "r.json").find(line.substr(line.find(": ") + 2)), std::string::npos);

    e2e::write_file(tmp / "src/bad.rvd", bytes);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "src/bad.rvd").c_str(), times, 0), 0);
    // The file is good by now, but size and time match the failed row, so the run repeats the
    // stored reason without trying again. That makes repeated runs over a broken archive cheap and
    // leaves the retry to the user.
    r = convert(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 1 skipped, 0 changed, 0 conflicts, 1 failed; 0 bytes");

    args.push_back("--retry-failed");
    r = convert(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 1 skipped, 0 changed, 0 conflicts, 0 failed; " +
                                  std::to_string(bytes.size()) + " bytes");
    // A successful retry also empties the message, so no old reason stays beside the status done.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT rel, status, message FROM recordings ORDER BY rel"),
              (std::vector<std::vector<std::string>>{{"bad.rvd", "done", ""}, {"good.rvd", "done", ""}}));
}

TEST(Batch, ListsAndOtherNamesChooseTheRecordings) {
    e2e::TempDir tmp;
    gen(tmp / "data/x/one.rvd", station_desc("L1", 1, 0));
    gen(tmp / "data/x/two.dat", station_desc("L2", 1, 0));
    gen(tmp / "data/three.rvd", station_desc("L3", 1, 0));
    // A NUL-separated list as find -print0 writes it, relative to the
    // working folder, with a recording that has vanished.
    e2e::write_file(tmp / "list", std::string("data/x/one.rvd\0data/gone.rvd\0data/x/two.dat\0", 45));
    // The run starts in the temporary folder, so the names in the list, the list itself and the
    // output folder are all relative to it. two.dat is taken although no pattern asks for it:
    // listed names are used as they are.
    e2e::RunResult r = convert({"--files-from", "list", "-0", "--out", "archive"}, tmp.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("failed    data/gone.rvd: Cannot open data/gone.rvd: No such file or directory\n"),
              std::string::npos)
        << r.out;
    // A listed file that is gone counts as failed and does not stop the others: 2 x 60288 = 120576
    // bytes are converted.
    EXPECT_EQ(summary(r.out), "Summary: 2 converted, 0 skipped, 0 changed, 0 conflicts, 1 failed; 120576 bytes");
    Files want = keldro_files(tmp, tmp / "data/x/one.rvd", "data/x/one.rvd", "i4");
    want.merge(keldro_files(tmp, tmp / "data/x/two.dat", "data/x/two.dat", "i4"));
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "archive")), "");

    // Another pattern, in a folder; line-separated list from standard input.
    r = convert({tmp / "data", "--match", "*.DAT", "--out", tmp / "other"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::folder_changes(keldro_files(tmp, tmp / "data/x/two.dat", "x/two.dat", "i4"), tree(tmp / "other")), "");
    e2e::RunOptions o;
    o.cwd = tmp.path();
    // A lone dash takes the list from standard input. Without -0 the names are separated by line
    // ends.
    o.stdin_text = "data/three.rvd\n";
    r = e2e::run({batch(), "convert", "--files-from", "-", "--out", "piped"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::folder_changes(keldro_files(tmp, tmp / "data/three.rvd", "data/three.rvd", "i4"), tree(tmp / "piped")),
              "");
}

TEST(Batch, AFullDiskFailsTheRecordingAndLosesNothingConverted) {
    e2e::TempDir tmp;
    gen(tmp / "src/a.rvd", station_desc("FA", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    Files before = e2e::snapshot(tmp / "out");
    // At 2 MiB the sample files outgrow the limit set below, while the small recording was
    // converted before without one.
    ruvagen::RecordingDesc big = ruvagen::bench_preset(2 << 20);
    gen(tmp / "src/big.rvd", big);
    e2e::RunOptions o;
    o.fsize_limit = 100 << 10;  // sample files cannot grow past 100 KiB
    e2e::RunResult r = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "out"}, o);
    EXPECT_EQ(r.status, 1);
    // The path in the message shows that samples are first written into a job folder of the
    // staging area, not to their final place. The channel name is left open after CH, since
    // whichever file reaches the limit first is named.
    EXPECT_NE(r.out.find("failed    " + tmp / "src/big.rvd: Cannot write " + tmp / "out/.keldro-staging/main/job-1/big.CH"),
              std::string::npos)
        << r.out;
    Files after = e2e::snapshot(tmp / "out");
    // The database is left out of the comparison, because it has to record the failure. The index
    // and the files of a.rvd must be the same bytes.
    for (const auto& [name, bytes] : before)
        if (name.rfind("keldro.sqlite", 0) != 0) {
            EXPECT_EQ(after[name], bytes) << name;
        }
    // The snapshot includes the staging area, so a partial file left in the job folder would be
    // found here as well.
    for (const auto& [name, bytes] : after) EXPECT_EQ(name.find("big."), std::string::npos) << name;
    r = convert({tmp / "src", "--out", tmp / "out", "--retry-failed"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The lambda removes the outputs of a.rvd, so that the difference is taken for big.rvd alone.
    // erase returns the next position; advancing after it would skip an entry.
    EXPECT_EQ(e2e::folder_changes(keldro_files(tmp, tmp / "src/big.rvd", "big.rvd", "i4"), [&] {
                  Files t = tree(tmp / "out");
                  for (auto it = t.begin(); it != t.end();) it = it->first.rfind("a.", 0) == 0 ? t.erase(it) : ++it;
                  return t;
              }()),
              "");
}

// Run as an ordinary user, so that permissions apply: a folder that cannot be
// read or written fails the recordings it concerns, before anything of
// theirs is committed, and the others convert.
TEST(Batch, FoldersWithoutPermissionFailTheirRecordingsAlone) {
    e2e::TempDir tmp;
    // The other user must be able to pass through the temporary folder to reach anything below it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    gen(tmp / "src/a/r1.rvd", station_desc("P1", 1, 0));
    gen(tmp / "src/b/r2.rvd", station_desc("P2", 1, 0));
    gen(tmp / "src/c/r3.rvd", station_desc("P3", 1, 0));
    fs::create_directories(tmp / "out/a");
    ASSERT_EQ(chmod((tmp / "out").c_str(), 0777), 0);
    // The three recordings meet three situations: a can be read but its output folder cannot be
    // written, b is unhindered, and c lies in a folder that cannot even be listed.
    ASSERT_EQ(chmod((tmp / "out/a").c_str(), 0555), 0);
    ASSERT_EQ(chmod((tmp / "src/c").c_str(), 0), 0);
    e2e::RunOptions as_user;
    // The superuser is not held back by permission bits, so without this the runs would succeed
    // when the tests run as root.
    as_user.unprivileged = true;
    e2e::RunResult r = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "out"}, as_user);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The unreadable folder counts as one failure, as the recordings in it are not known. With
    // a/r1.rvd this makes two.
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 0 skipped, 0 changed, 0 conflicts, 2 failed; 60288 bytes");
    EXPECT_NE(r.out.find("  failed    " + tmp / "src/a/r1.rvd" + ": Cannot write into folder " + tmp / "out/a" +
                         ": Permission denied\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  failed    " + tmp / "src/c" + ": Cannot read folder " + tmp / "src/c" +
                         ": Permission denied\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::folder_changes(keldro_files(tmp, tmp / "src/b/r2.rvd", "b/r2.rvd", "i4"), tree(tmp / "out")), "");
    EXPECT_EQ(e2e::snapshot(tmp / "out/.keldro-staging/main").size(), 1u);  // the lock alone
    // Only a/r1.rvd has a failed row. The folder c appears in the output but gets no row, since no
    // recording of it was seen.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT rel, status FROM recordings WHERE status != 'done'"),
              (std::vector<std::vector<std::string>>{{"a/r1.rvd", "failed"}}));

    ASSERT_EQ(chmod((tmp / "out/a").c_str(), 0777), 0);
    r = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "out", "--retry-failed"}, as_user);
    // The output folder is open again and its recording converts, b is skipped, and c is still
    // closed and is reported anew, although it left nothing in the database to retry.
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 1 skipped, 0 changed, 0 conflicts, 1 failed; 60288 bytes");
    Files want = keldro_files(tmp, tmp / "src/a/r1.rvd", "a/r1.rvd", "i4");
    want.merge(keldro_files(tmp, tmp / "src/b/r2.rvd", "b/r2.rvd", "i4"));
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "");
    ASSERT_EQ(chmod((tmp / "src/c").c_str(), 0755), 0);

    // An OUTROOT that cannot be written: nothing is created in it.
    fs::create_directories(tmp / "ro");
    ASSERT_EQ(chmod((tmp / "ro").c_str(), 0555), 0);
    r = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "ro"}, as_user);
    EXPECT_EQ(r.status, 1);
    // The staging area is the first thing made in OUTROOT, so this is where a folder without write
    // permission shows. The text is compared whole, so no second message may follow.
    EXPECT_EQ(r.err, "keldro-batch: Cannot create folder " + tmp / "ro/.keldro-staging/main" + ": Permission denied\n");
    EXPECT_TRUE(e2e::snapshot(tmp / "ro").empty());
}

// A move into place that fails after the commit (here an output name taken
// by a folder) is undone: the tree, the database and the index hold the
// earlier recording, and a run that can make the moves converts it again.
TEST(Batch, AMoveThatFailsAfterTheCommitIsUndone) {
    e2e::TempDir tmp;
    gen(tmp / "src/a/r1.rvd", station_desc("M1", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    const std::string index1 = e2e::read_file(tmp / "out/campaign.wfdisc");
    const auto rows1 = query(tmp / "out/keldro.sqlite", "SELECT id, size, xxh3, status FROM recordings");
    const auto lines1 = query(tmp / "out/keldro.sqlite", "SELECT wfid, nsamp FROM wfdisc ORDER BY wfid");
    const char* figures = "SELECT pos, day, samples, sum FROM quality ORDER BY pos, day";
    const auto quality1 = query(tmp / "out/keldro.sqlite", figures);
    // An empty result would compare equal to another empty one below and prove nothing.
    ASSERT_FALSE(quality1.empty());
    gen(tmp / "src/a/r1.rvd", station_desc("M1", 1, 0, 20));  // changed: shorter
    Files want = tree(tmp / "out");
    want.erase("a/r1.SHZ");
    fs::remove(tmp / "out/a/r1.SHZ");
    // A folder with a file in it cannot be replaced by renaming a file onto it, so this move fails
    // even for the superuser. The expected tree is adjusted to hold the folder's file in place of
    // the samples.
    fs::create_directories(tmp / "out/a/r1.SHZ");
    e2e::write_file(tmp / "out/a/r1.SHZ/in-the-way", "mine\n");
    want["a/r1.SHZ/in-the-way"] = "mine\n";

    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--replace"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The error names the output that could not be moved. The commit had been made by then, which
    // is why the message also tells that the earlier outputs are kept.
    EXPECT_NE(r.out.find("  failed    " + tmp / "src/a/r1.rvd" + ": Cannot move r1.SHZ to " +
                         tmp / "out/a/r1.SHZ" + ": Is a directory; its earlier outputs are kept\n"),
              std::string::npos)
        << r.out;
    // Besides the blocked name, the other outputs must have their earlier bytes, including those
    // moved into place before the failure.
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "");
    EXPECT_EQ(e2e::read_file(tmp / "out/campaign.wfdisc"), index1);
    // The row has the earlier size and checksum again. The shorter recording therefore still
    // counts as changed, and the next run with --replace takes it up.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT id, size, xxh3, status FROM recordings"), rows1);
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT wfid, nsamp FROM wfdisc ORDER BY wfid"), lines1);
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", figures), quality1);
    // A row left in this table would mean that moves are still pending, although they were undone.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM placements"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_EQ(e2e::snapshot(tmp / "out/.keldro-staging/main").size(), 1u);  // the lock alone

    fs::remove_all(tmp / "out/a/r1.SHZ");
    // With the folder out of the way the same command succeeds. The comparison covers the whole
    // tree, so leftovers of the longer recording would show.
    r = convert({tmp / "src", "--out", tmp / "out", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::folder_changes(keldro_files(tmp, tmp / "src/a/r1.rvd", "a/r1.rvd", "i4"), tree(tmp / "out")), "");
    EXPECT_EQ(e2e::snapshot(tmp / "out/.keldro-staging/main").size(), 1u);
}

TEST(Batch, AFolderLongerThanTheDirColumnsFailsThatRecordingOnly) {
    e2e::TempDir tmp;
    // The first name fills the 64 columns of dir exactly. The second is 32 + 1 + 32 = 65
    // characters, in two parts so that no single folder name is the problem.
    const std::string fits(64, 'f'), too_long = std::string(32, 'a') + "/" + std::string(32, 'b');
    gen(tmp / ("src/" + fits + "/ok.rvd"), station_desc("D1", 1, 0));
    gen(tmp / ("src/" + too_long + "/no.rvd"), station_desc("D2", 1, 0));
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  failed    " + tmp / ("src/" + too_long + "/no.rvd") + ": its folder " + too_long +
                         " is 65 characters, more than the 64 of dir\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 0 skipped, 0 changed, 0 conflicts, 1 failed; 60288 bytes");
    // The folder fills its column, so one blank separates it from the file name. Finding this text
    // shows that the name was not cut at the limit.
    EXPECT_NE(e2e::read_file(tmp / "out/campaign.wfdisc").find(" " + fits + " ok.SHZ"), std::string::npos);
    // The folder is refused before anything is created for it in OUTROOT.
    EXPECT_FALSE(e2e::exists(tmp / ("out/" + too_long)));
}

TEST(Batch, UsageErrorsEndWithTwoAndWriteNothing) {
    e2e::TempDir tmp;
    gen(tmp / "src/rec.rvd", station_desc("US", 1, 0));
    // The shard values cover an index above the count, an empty text, a number beyond 32 bits, and
    // the leading blank, plus sign and trailing letter that the C number functions would accept.
    // The last cases are an OUTROOT inside its SOURCE, a --root without a list, and forget without
    // a path.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"convert", tmp / "src"},
        {"convert", tmp / "src", "--out", tmp / "out", "--type", "i8"},
        {"convert", tmp / "src", "--out", tmp / "out", "--shard", "4/3"},
        {"convert", tmp / "src", "--out", tmp / "out", "--shard", ""},
        {"convert", tmp / "src", "--out", tmp / "out", "--shard", "1/99999999999"},
        {"convert", tmp / "src", "--out", tmp / "out", "--shard", " 1/3"},
        {"convert", tmp / "src", "--out", tmp / "out", "--shard", "+1/3"},
        {"convert", tmp / "src", "--out", tmp / "out", "--shard", "1/3x"},
        {"convert", tmp / "src", "--out", tmp / "out", "--bogus"},
        {"convert", tmp / "src", "--out", tmp / "src/out"},
        {"convert", tmp / "src", "--out", tmp / "out", "--root", tmp.path()},
        {"forget", tmp / "out"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {batch()};
        argv.insert(argv.end(), args.begin(), args.end());
        e2e::RunResult r = e2e::run(argv);
        // The number of arguments is printed to help find the case, since the cases have no names.
        EXPECT_EQ(r.status, 2) << args.size() << r.out << r.err;
        EXPECT_FALSE(e2e::exists(tmp / "out/keldro.sqlite"));
    }
    // The shell joins the error stream to standard output, so r.out shows that nothing but this
    // message was printed. The paths are passed as arguments and quoted, so the shell does not
    // interpret them.
    e2e::RunResult r = e2e::run({"/bin/sh", "-c", "\"$0\" convert \"$1\" --out \"$1/out\" 2>&1", batch(), tmp / "src"});
    EXPECT_EQ(r.out, "keldro-batch: OUTROOT " + tmp / "src/out" + " lies inside SOURCE folder " + tmp / "src" +
                         ": its outputs would be taken for recordings; choose an OUTROOT outside it\n");
    // The loop looks for a database below out alone; the refused folder inside the source needs
    // this check of its own.
    EXPECT_FALSE(e2e::exists(tmp / "src/out"));
}

e2e::RunResult forget(const std::vector<std::string>& args, const std::string& cwd = "") {
    return batch_command("forget", args, cwd);
}

// The counts and lists `status` prints for a campaign of `total` recordings.
std::string status_of(const std::string& root, int total, int lines, const std::vector<int>& counts,
                      const std::string& lists) {
    // The counts follow the order of names: done, failed, changed, conflict, missing. The list may
    // be no longer than these five. missing overlaps the others, so the counts can add up to more
    // than total.
    std::string out = "Campaign " + root + ": " + std::to_string(total) + " recordings, " + std::to_string(lines) +
                      " wfdisc lines\n";
    const char* names[] = {"done     ", "failed   ", "changed  ", "conflict ", "missing  "};
    for (size_t i = 0; i < counts.size(); ++i) out += std::string("  ") + names[i] + std::to_string(counts[i]) + "\n";
    return out + lists;
}

// Recordings deleted from their SOURCE stay in the database (a deleted
// ._x.rvd kept `status` at failed for ever): status lists them as missing,
// forget removes their rows, lines and, with --outputs, their files.
TEST(Batch, StatusTellsMissingRecordingsAndForgetRemovesThem) {
    e2e::TempDir tmp;
    gen(tmp / "src/a/r1.rvd", station_desc("G1", 1, 0));
    gen(tmp / "src/a/r2.rvd", station_desc("G2", 1, 0));
    gen(tmp / "src/b/r3.rvd", station_desc("G3", 1, 0));
    // A file of 4096 zero bytes with the right extension is taken for a recording and fails, as
    // the small files that some systems put beside real ones do.
    e2e::write_file(tmp / "src/._x.rvd", std::string(4096, '\0'));
    EXPECT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 1);
    fs::remove(tmp / "src/._x.rvd");
    fs::remove(tmp / "src/a/r2.rvd");
    const std::string out = tmp / "out";
    e2e::RunResult r = e2e::run({batch(), "status", out});
    EXPECT_EQ(r.status, 1);  // a recording failed
    // Three recordings converted, giving 12 lines, and one failed. The two deleted files are
    // counted under their status and again as missing, so the counts sum to 6 for 4 recordings.
    EXPECT_EQ(r.out, status_of(out, 4, 12, {3, 1, 0, 0, 2},
                               "Missing from their SOURCE (keldro-batch forget removes their rows):\n"
                               "  failed   " + tmp / "src/._x.rvd" + "\n"
                               "  done     " + tmp / "src/a/r2.rvd" + "\n"));

    // One path without a row: nothing is forgotten.
    const Files before = e2e::snapshot(out);
    // The first path is known and would be removable by itself. Forgetting is all or nothing, so
    // that a mistyped path does not leave the request half done.
    r = forget({out, tmp / "src/a/r2.rvd", "src/nothing"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "keldro-batch: No recording of the campaign is src/nothing or lies below it\n"
                     "keldro-batch: nothing forgotten\n");
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(out)), "");

    // Paths relative to the working folder; the rows go, the files stay.
    r = forget({"out", "src/._x.rvd", "src/a/r2.rvd"}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forgot    " + tmp / "src/._x.rvd" + "\nforgot    " + tmp / "src/a/r2.rvd" +
                         "\nForgot 2 recordings (4 wfdisc lines)\n");
    // Without the failed row the list of missing recordings is gone too, and 2 recordings with 8
    // lines remain.
    EXPECT_EQ(e2e::run({batch(), "status", out}).out, status_of(out, 2, 8, {2, 0, 0, 0, 0}, ""));
    Files kept = tree(out);
    // Without --outputs the files outlive their rows and are no longer known to the campaign.
    EXPECT_EQ(kept.count("a/r2.wfdisk"), 1u);
    EXPECT_EQ(query(out + "/keldro.sqlite", "SELECT DISTINCT dir FROM wfdisc ORDER BY dir"),
              (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));

    // A folder forgets every row below it; --outputs removes the files and
    // the folder they leave empty; the index follows.
    r = forget({out, tmp / "src/b/", "--outputs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forgot    " + tmp / "src/b/r3.rvd" + "\nForgot 1 recording (4 wfdisc lines); removed 5 files\n");
    for (const char* ext : {"wfdisk", "SHZ", "SHN", "SHE", "BHZ"}) kept.erase(std::string("b/r3.") + ext);
    EXPECT_EQ(e2e::folder_changes(kept, tree(out)), "");
    EXPECT_FALSE(e2e::exists(out + "/b"));
    std::vector<std::string> index = e2e::crlf_lines(e2e::read_file(out + "/campaign.wfdisc"));
    ASSERT_EQ(index.size(), 4u);
    // Each of the four lines is reduced to its folder and the start of its station name, which
    // shows in one comparison that only a/r1.rvd is left.
    for (const std::string& line : index) EXPECT_EQ(col(line, kDir[0], kDir[1]) + " " + line.substr(0, 2), "a G1");
    EXPECT_EQ(query(out + "/keldro.sqlite", "SELECT rel FROM recordings"),
              (std::vector<std::vector<std::string>>{{"a/r1.rvd"}}));
}

// A conflicting row names the outputs of the recording that holds them:
// forgetting it with --outputs leaves them. Forget waits for a run holding
// the campaign's lock.
TEST(Batch, ForgetRemovesOnlyOutputsItsRowsOwnAndWaitsForRuns) {
    e2e::TempDir tmp;
    gen(tmp / "one/d/rec.rvd", station_desc("O1", 1, 0));
    gen(tmp / "two/d/rec.rvd", station_desc("O2", 1, 0));
    ASSERT_EQ(convert({tmp / "one", "--out", tmp / "out"}).status, 0);
    e2e::RunResult r = convert({tmp / "two", "--out", tmp / "out"});
    // Both sources hold d/rec.rvd, so the second would write the outputs of the first. It gets a
    // row as a conflict but no lines and no files.
    ASSERT_EQ(summary(r.out), "Summary: 0 converted, 0 skipped, 0 changed, 1 conflicts, 0 failed; 0 bytes") << r.out;
    const Files before = tree(tmp / "out");

    e2e::HeldLock lock(tmp / "out/.keldro-staging/main/lock");
    // forget runs as a separate process, because it has to block on the lock while the test goes
    // on. Releasing the lock before it is seen waiting would leave the waiting untested.
    e2e::Child c = e2e::start({batch(), "forget", tmp / "out", tmp / "two", "--outputs"});
    EXPECT_TRUE(e2e::waits_for_lock(c.pid));
    lock.release();
    r = e2e::finish(c);
    EXPECT_EQ(r.status, 0) << r.err;
    // Zero lines and zero files: the row names outputs that belong to the other recording, so even
    // --outputs has nothing to remove.
    EXPECT_EQ(r.out, "Waiting for another keldro-batch run on " + tmp / "out" + " to end\nforgot    " +
                         tmp / "two/d/rec.rvd" + "\nForgot 1 recording (0 wfdisc lines); removed 0 files\n");
    EXPECT_EQ(e2e::folder_changes(before, tree(tmp / "out")), "");
    EXPECT_EQ(e2e::crlf_lines(e2e::read_file(tmp / "out/campaign.wfdisc")).size(), 4u);
}

// The README's `find DISK -print0 | keldro-batch convert --files-from - -0`,
// run as written from a working folder outside the source tree.
TEST(Batch, ListsFromFindAreMirroredBelowTheFolderTheyShare) {
    struct Case {
        const char* name;
        const char* listed;                // below tmp, given to find
        std::vector<std::string> options;  // after the command's, "@" for tmp
        int status;
        std::vector<std::string> mirrored;  // recordings below src, mirrored as
        std::vector<std::string> as;        // ... these paths below OUTROOT
        const char* told;                   // a line of standard output, "@" for tmp
    };
    const Case cases[] = {
        {"the folder they share", "src", {}, 0, {"ST01/day1/h00.rvd", "ST01/day2/h00.rvd", "ST02/day1/h00.rvd"},
         {"ST01/day1/h00.rvd", "ST01/day2/h00.rvd", "ST02/day1/h00.rvd"},
         "Listed recordings are mirrored below @/src (--root names it)\n"},
        {"one recording", "src/ST02", {}, 0, {"ST02/day1/h00.rvd"}, {"h00.rvd"},
         "Listed recordings are mirrored below @/src/ST02/day1 (--root names it)\n"},
        {"--root above them", "src/ST01", {"--root", "@"}, 0, {"ST01/day1/h00.rvd", "ST01/day2/h00.rvd"},
         {"src/ST01/day1/h00.rvd", "src/ST01/day2/h00.rvd"}, "Summary: 2 converted"},
        {"--root beside them", "src/ST01", {"--root", "@/src/ST02"}, 1, {}, {},
         "  failed    @/src/ST01/day1/h00.rvd: Cannot take @/src/ST01/day1/h00.rvd: a listed recording must lie below "
         "@/src/ST02\n"},
    };
    auto at_tmp = [](std::string s, const std::string& tmp) {
        // The search begins again at the front after each replacement, so the path put in must not
        // contain the sign itself, or the loop would not end.
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, tmp);
        return s;
    };
    for (const Case& c : cases) {
        e2e::TempDir tmp;
        // The station is the first four characters of the path, and the day is the digit at offset
        // 8: ST01/day2/h00.rvd gives ST01 and 2. The contents thus differ, and none is taken for a
        // copy.
        for (const char* rel : {"ST01/day1/h00.rvd", "ST01/day2/h00.rvd", "ST02/day1/h00.rvd"})
            gen(tmp / ("src/" + std::string(rel)), station_desc(std::string(rel).substr(0, 4), rel[8] - '0', 0));
        fs::create_directories(tmp / "work");
        // The script gets the program as $0, the searched folder as $1 and the output folder as
        // $2. After shift 2 the rest is the case's own options, handed on unsplit by "$@"; $0 is
        // not shifted.
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "b=$0; s=$1; o=$2; shift 2; "
                                         "find \"$s\" -name '*.rvd' -print0 | \"$b\" convert --files-from - -0 --out "
                                         "\"$o\" --progress lines \"$@\"",
                                         batch(), tmp / c.listed, "archive"};
        for (const std::string& o : c.options) argv.push_back(at_tmp(o, tmp.path()));
        e2e::RunOptions o;
        // The working folder lies beside the source, so a mirror that took paths relative to it
        // would give other names than those expected.
        o.cwd = tmp / "work";
        e2e::RunResult r = e2e::run(argv, o);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(at_tmp(c.told, tmp.path())), std::string::npos) << c.name << "\n" << r.out;
        // A case that fails has no pairs, so the expected tree is empty and the comparison shows
        // that nothing was converted.
        Files want;
        for (size_t i = 0; i < c.mirrored.size(); ++i)
            want.merge(keldro_files(tmp, tmp / ("src/" + c.mirrored[i]), c.as[i], "i4"));
        EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "work/archive")), "") << c.name;
    }
}

}  // namespace

namespace {

// Sets the modification time of `path` to `sec` seconds.
void set_mtime(const std::string& path, time_t sec) {
    // The first entry is the access time and the second the modification time; both are set, with
    // no nanoseconds, so that the stored value is known exactly.
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::vector<std::string>> sources(const std::string& out) {
    return query(out + "/keldro.sqlite", "SELECT source FROM recordings ORDER BY source");
}

}  // namespace

// A recording is known by its content too: copies elsewhere are listed, not
// converted; a tree moved elsewhere keeps its rows, outputs and wfids; a new
// time stamp alone converts nothing.
TEST(Batch, RecordingsAreKnownByTheirContent) {
    e2e::TempDir tmp;
    gen(tmp / "disk/ST1/d1/h00.rvd", station_desc("ST1", 1, 0));
    gen(tmp / "disk/ST1/d1/h01.rvd", station_desc("ST1", 1, 1));
    ASSERT_EQ(convert({tmp / "disk", "--out", tmp / "out"}).status, 0);
    const Files tree1 = tree(tmp / "out");
    const std::string index1 = e2e::read_file(tmp / "out/campaign.wfdisc");
    // The copies have the same paths below their folder as the originals, so they would also claim
    // the same outputs. Being recognized by content keeps them from becoming conflicts.
    fs::copy(tmp / "disk", tmp / "server", fs::copy_options::recursive);

    // The same tree at another path, both there: two copies, twice.
    for (int run = 0; run < 2; ++run) {
        e2e::RunResult r = convert({tmp / "server", "--out", tmp / "out"});
        // Copies are not failures, so the run ends with 0. The second pass must give the same two,
        // not skip or add to them.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(summary(r.out),
                  "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 2 duplicates; 0 bytes");
        EXPECT_NE(r.out.find("  duplicate " + tmp / "server/ST1/d1/h00.rvd" + ": a copy of " + tmp /
                             "disk/ST1/d1/h00.rvd\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(e2e::folder_changes(tree1, tree(tmp / "out")), "");
        EXPECT_EQ(e2e::read_file(tmp / "out/campaign.wfdisc"), index1);
    }
    // The field disk gone: the rows take the server's paths.
    fs::remove_all(tmp / "disk");
    e2e::RunResult r = convert({tmp / "server", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The originals can no longer be found, so what was listed as a copy becomes the recording
    // itself. No bytes are converted; the row changes its source and keeps everything derived from
    // the content.
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 2 moved; 0 bytes");
    EXPECT_EQ(sources(tmp / "out"), (std::vector<std::vector<std::string>>{{tmp / "server/ST1/d1/h00.rvd"},
                                                                           {tmp / "server/ST1/d1/h01.rvd"}}));
    // A recording that took over the row must not stay listed as a copy, which would make it a
    // copy of itself.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM duplicates"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_EQ(e2e::folder_changes(tree1, tree(tmp / "out")), "");
    EXPECT_EQ(e2e::read_file(tmp / "out/campaign.wfdisc"), index1);

    // Touched: read, found equal, skipped; the next run reads nothing.
    set_mtime(tmp / "server/ST1/d1/h00.rvd", 1700000000);
    r = convert({tmp / "server", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed; 0 bytes");
    // The new time is stored although nothing was converted. Otherwise the row would differ from
    // the file and each later run would have to read it again.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT mtime_ns FROM recordings WHERE source LIKE '%h00.rvd'"),
              (std::vector<std::vector<std::string>>{{"1700000000000000000"}}));
    EXPECT_EQ(e2e::folder_changes(tree1, tree(tmp / "out")), "");

    // Two copies new in one run: the first in path order is converted.
    gen(tmp / "server/ST2/a/h05.rvd", station_desc("ST2", 1, 5));
    fs::create_directories(tmp / "server/ST2/b");
    fs::copy(tmp / "server/ST2/a/h05.rvd", tmp / "server/ST2/b/h05.rvd");
    // With four jobs the two new files may be handled at the same time. The choice between them
    // must still follow the path, so a is converted and b is its copy.
    r = convert({tmp / "server", "--out", tmp / "out", "-j", "4"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out),
              "Summary: 1 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed, 1 duplicates; 60288 bytes");
    EXPECT_NE(r.out.find("converted " + tmp / "server/ST2/a/h05.rvd"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  duplicate " + tmp / "server/ST2/b/h05.rvd" + ": a copy of " + tmp /
                         "server/ST2/a/h05.rvd\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT d.source, r.source FROM duplicates d JOIN recordings r"
                                               " ON r.id = d.original"),
              (std::vector<std::vector<std::string>>{{tmp / "server/ST2/b/h05.rvd", tmp / "server/ST2/a/h05.rvd"}}));
    // A copy gets no outputs, and no empty folder is made for it either.
    EXPECT_FALSE(e2e::exists(tmp / "out/ST2/b"));
    // A copy under another name is known once its conversion has read it.
    fs::copy(tmp / "server/ST1/d1/h00.rvd", tmp / "server/ST1/d1/renamed.rvd");
    r = convert({tmp / "server", "--out", tmp / "out"});
    // Three originals are skipped, and the two duplicates are renamed.rvd and the earlier copy in
    // ST2/b, which is listed again in this run.
    EXPECT_EQ(summary(r.out),
              "Summary: 0 converted, 3 skipped, 0 changed, 0 conflicts, 0 failed, 2 duplicates; 0 bytes")
        << r.out;
    EXPECT_FALSE(e2e::exists(tmp / "out/ST1/d1/renamed.wfdisk"));
    fs::remove(tmp / "server/ST1/d1/renamed.rvd");
    // The original gone, its copy takes its place, and its outputs.
    fs::remove_all(tmp / "server/ST2/a");
    // Unlike the move to another disk, the path below SOURCE changes here, so the outputs have to
    // follow from ST2/a to ST2/b as well.
    r = convert({tmp / "server", "--out", tmp / "out"});
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed, 1 moved; 0 bytes");
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT outdir FROM recordings WHERE source LIKE '%ST2/b/h05.rvd'"),
              (std::vector<std::vector<std::string>>{{"ST2/b"}}));
    EXPECT_TRUE(e2e::exists(tmp / "out/ST2/b/h05.wfdisk"));
    // The folder left empty by the move is removed, so the tree keeps mirroring the source.
    EXPECT_FALSE(e2e::exists(tmp / "out/ST2/a"));
}

// Copies new in one run under other names, converted side by side: of each
// content only the first in path order is converted, whatever order the
// conversions end in, and every other is listed as its copy (a copy of a
// copy as one of the first).
TEST(Batch, CopiesNewInOneRunAreConvertedOnce) {
    e2e::TempDir tmp;
    using Rows = std::vector<std::vector<std::string>>;
    Rows originals, copies;
    for (int h = 0; h < 16; ++h) {
        // The hour is padded to two digits, so that text order and the order of the loop agree and
        // originals needs no sorting.
        const std::string name = tmp / ("src/d/h" + std::string(h < 10 ? "0" : "") + std::to_string(h));
        gen(name + ".rvd", station_desc("CP", 1, h));
        fs::copy_file(name + ".rvd", name + "b.rvd");
        originals.push_back({name + ".rvd"});
        // In path order h00.rvd comes before h00b.rvd, as the dot sorts before the letter. This is
        // why the name without b is the expected original.
        copies.push_back({name + "b.rvd", name + ".rvd"});
    }
    // Of the same name as a copy, so known as its copy before any conversion.
    fs::create_directories(tmp / "src/e");
    fs::copy_file(tmp / "src/d/h00.rvd", tmp / "src/e/h00b.rvd");
    copies.push_back({tmp / "src/e/h00b.rvd", tmp / "src/d/h00.rvd"});
    // The query sorts by the copy's path, and that is the first element of each row here. The
    // entry from src/e was added last and has to find its place.
    std::sort(copies.begin(), copies.end());

    ASSERT_EQ(convert({tmp / "src/d/h00.rvd", "--out", tmp / "one"}).status, 0);
    // The number of lines is measured on one recording instead of assumed, so the check below
    // holds for other channel counts as well.
    const std::string lines_per_recording = query(tmp / "one/keldro.sqlite", "SELECT count(*) FROM wfdisc")[0][0];
    // The order in which eight jobs finish varies, so one run could be right by chance. Each run
    // has a new output folder and converts everything again.
    for (int run = 0; run < 5; ++run) {
        const std::string out = tmp / ("out" + std::to_string(run));
        e2e::RunResult r = convert({tmp / "src", "--out", out, "-j", "8"});
        EXPECT_EQ(r.status, 0) << r.out;
        // 16 + 1 copies make 17 duplicates. The number of bytes after the semicolon is left out of
        // the comparison.
        EXPECT_EQ(summary(r.out).substr(0, summary(r.out).find(';')),
                  "Summary: 16 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 17 duplicates")
            << "run " << run << ":\n" << r.out;
        EXPECT_EQ(query(out + "/keldro.sqlite", "SELECT source FROM recordings ORDER BY source"), originals)
            << "run " << run;
        EXPECT_EQ(query(out + "/keldro.sqlite", "SELECT d.source, r.source FROM duplicates d JOIN recordings r"
                                                " ON r.id = d.original ORDER BY d.source"),
                  copies)
            << "run " << run;
        const std::string index = e2e::read_file(out + "/campaign.wfdisc");
        // More lines than 16 recordings give would mean that a copy was converted and indexed
        // before it was recognized.
        EXPECT_EQ(std::to_string(std::count(index.begin(), index.end(), '\n')),
                  std::to_string(16 * std::stoi(lines_per_recording)))
            << "run " << run;
        EXPECT_FALSE(e2e::exists(out + "/d/h00b.wfdisk")) << "run " << run;
    }
}

// Each recording holds the outputs its run asked for: a format added later
// is written from the campaign's files without converting again, and a
// recording whose miniSEED cannot be written stays without it, failed.
TEST(Batch, AFormatAddedLaterIsWrittenFromTheCampaignFiles) {
    e2e::TempDir tmp;
    gen(tmp / "src/a/r1.rvd", station_desc("FA", 1, 0));
    gen(tmp / "src/a/r2.rvd", station_desc("FA", 1, 1));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    const Files css = tree(tmp / "out");
    const auto ids = query(tmp / "out/keldro.sqlite", "SELECT wfid, dfile FROM wfdisc ORDER BY wfid");

    // Without a network code no miniSEED can be written: both fail, and the
    // next run, verifying, still finds them without it.
    for (const char* extra : {"", "--verify"}) {
        std::vector<std::string> args = {tmp / "src", "--out", tmp / "out", "--format", "both"};
        // An empty string must not be passed on, since the program would see it as an argument of
        // its own.
        if (*extra) args.push_back(extra);
        e2e::RunResult r = convert(args);
        EXPECT_EQ(r.status, 1) << r.out;
        // Nothing is converted and yet both recordings fail: the failure concerns the format that
        // was asked for, not the samples already there.
        EXPECT_EQ(summary(r.out), "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 2 failed; 0 bytes") << r.out;
        EXPECT_EQ(e2e::folder_changes(css, tree(tmp / "out")), "");
        // The rows stay done and list css alone. Marking them as failed would drop good
        // conversions, and adding mseed would make the next run believe the files exist.
        EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT DISTINCT status, formats FROM recordings"),
                  (std::vector<std::vector<std::string>>{{"done", "css"}}));
    }
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--format", "both", "--network", "XX"});
    EXPECT_EQ(r.status, 0) << r.out;
    Files now = tree(tmp / "out");
    EXPECT_TRUE(now.count("a/r1.mseed") && now.count("a/r2.mseed"));
    // With the miniSEED files taken out, the rest must equal the earlier tree byte for byte, so
    // the first format was not written anew with other content.
    now.erase("a/r1.mseed");
    now.erase("a/r2.mseed");
    EXPECT_EQ(e2e::folder_changes(css, now), "");
    // Unchanged ids together with dfile show that the lines were kept, not deleted and inserted
    // again.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT wfid, dfile FROM wfdisc ORDER BY wfid"), ids);
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT DISTINCT formats FROM recordings"),
              (std::vector<std::vector<std::string>>{{"css,mseed"}}));
    r = convert({tmp / "src", "--out", tmp / "out", "--format", "both", "--network", "XX"});
    // Both formats are now recorded, so the same request finds nothing to do.
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed; 0 bytes");
}

// A campaign has one sample type: another is refused unless --replace
// converts every recording to it, and later runs keep it.
TEST(Batch, ACampaignHasOneSampleType) {
    e2e::TempDir tmp;
    gen(tmp / "src/r1.rvd", station_desc("TY", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    const auto before = e2e::snapshot(tmp / "out");
    gen(tmp / "src/r2.rvd", station_desc("TY", 1, 1));
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--type", "f8"});
    // A mismatch of type is treated as a usage error, with status 2, and is found before the new
    // r2.rvd is converted. The snapshot shows that not even the database was touched.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "keldro-batch: the campaign holds i4 samples, not f8; --replace converts every recording to f8\n");
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");
    r = convert({tmp / "src", "--out", tmp / "out", "--type", "f8", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out;
    // r1.rvd has not changed since its conversion but is converted again, because its samples are
    // of the old type. Together with r2.rvd this gives 120576 bytes.
    EXPECT_EQ(summary(r.out), "Summary: 2 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed; 120576 bytes");
    Files want = keldro_files(tmp, tmp / "src/r1.rvd", "r1.rvd", "f8");
    want.merge(keldro_files(tmp, tmp / "src/r2.rvd", "r2.rvd", "f8"));
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "");
    gen(tmp / "src/r3.rvd", station_desc("TY", 1, 2));
    // No type is given here. The expected files are f8, so the run takes the campaign's type and
    // not the i4 that a new campaign gets.
    r = convert({tmp / "src", "--out", tmp / "out"});
    EXPECT_EQ(summary(r.out), "Summary: 1 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed; 60288 bytes");
    want.merge(keldro_files(tmp, tmp / "src/r3.rvd", "r3.rvd", "f8"));
    EXPECT_EQ(e2e::folder_changes(want, tree(tmp / "out")), "");
}

// Two recordings whose outputs share a name (p.rvd's channel Z.SHZ and
// p.Z.rvd's SHZ both write p.Z.SHZ) placed in one group: one is converted,
// the other is a conflict, and no sample of either is lost.
TEST(Batch, OutputNamesAreCheckedOverEverythingPlacedTogether) {
    // Which of the two is placed first may vary between runs with two jobs, so the test is
    // repeated and accepts either outcome.
    for (int run = 0; run < 3; ++run) {
        e2e::TempDir tmp;
        ruvagen::RecordingDesc p = station_desc("PZ", 1, 0);
        // The first channel is named Z.SHZ, so its file for p.rvd becomes p.Z.SHZ. The recordings
        // themselves have different names, and comparing those alone would not reveal the clash.
        p.names = {"Z.SHZ"};
        gen(tmp / "src/p.rvd", p);
        gen(tmp / "src/p.Z.rvd", station_desc("PZ", 1, 1));
        e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "-j", "2"});
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string s = summary(r.out);
        EXPECT_EQ(s, "Summary: 1 converted, 0 skipped, 0 changed, 1 conflicts, 0 failed; 60288 bytes") << r.out;
        // The output tells which one won; the reference files and the expected conflict line are
        // then chosen to match.
        const bool first = r.out.find("converted " + tmp / "src/p.rvd") != std::string::npos;
        const std::string won = first ? "p.rvd" : "p.Z.rvd";
        // The comparison is with the full set of the winner. A file of the loser, or the shared
        // name with the loser's samples, would appear as a difference.
        EXPECT_EQ(e2e::folder_changes(keldro_files(tmp, tmp / ("src/" + won), won, "i4"), tree(tmp / "out")), "")
            << r.out;
        EXPECT_NE(r.out.find("conflict  " + tmp / ("src/" + std::string(first ? "p.Z.rvd" : "p.rvd"))),
                  std::string::npos)
            << r.out;
    }
}

// Warnings of a conversion (a recording cut inside its last block) reach
// the run's output once per text, the rows and the report.
TEST(Batch, WarningsReachTheOutputTheDatabaseAndTheReport) {
    e2e::TempDir tmp;
    for (int h = 0; h < 5; ++h) {
        ruvagen::RecordingDesc s = station_desc("WA", 1, h);
        // 1000 bytes are less than one block, so the thirtieth block is incomplete but present.
        // Five recordings share the fault and therefore the text of the warning.
        s.cut = 1000;
        gen(tmp / ("src/c" + std::to_string(h) + ".rvd"), s);
    }
    gen(tmp / "src/good.rvd", station_desc("WA", 2, 0));
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--report", tmp / "report.json"});
    // A warning does not make the run fail, so the status stays 0 with five incomplete recordings.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(summary(r.out).substr(0, 45), "Summary: 6 converted (5 with warnings), 0 ski") << r.out;
    EXPECT_NE(r.out.find("converted " + tmp / "src/c0.rvd: 4 channels, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" bytes (1 warning)\n"), std::string::npos) << r.out;
    // The equal warnings are joined into one line that names the first three recordings and counts
    // the remaining two. The text is compared whole, so nothing else may reach the error stream.
    EXPECT_EQ(r.err, "keldro-batch: warning: block 30 of 30 is short by 1000 bytes: they are converted as zero words: 5 recordings: " + tmp /
                         "src/c0.rvd, " + tmp / "src/c1.rvd, " + tmp / "src/c2.rvd and 2 more\n");
    // In the database the warning stands by itself, without the prefix and the list of recordings
    // added for the output.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT rel, warnings FROM recordings WHERE rel = 'c0.rvd'"),
              (std::vector<std::vector<std::string>>{{"c0.rvd", "block 30 of 30 is short by 1000 bytes: they are converted as zero words"}}));
    const std::string report = e2e::read_file(tmp / "report.json");
    // The line breaks and blanks belong to the search text, so a change of the report's
    // indentation also fails this check.
    EXPECT_NE(report.find("\"warnings\": [\n        \"block 30 of 30 is short by 1000 bytes: they are converted as zero words\"\n      ]"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"with_warnings\": 5"), std::string::npos) << report;
}

// Patterns to take and to leave out, repeatable; -q, -v; links to nothing
// and SOURCE folders without recordings are failures, named.
TEST(Batch, NamesTakenAndLeftOutAndWhatARunTells) {
    e2e::TempDir tmp;
    // A different hour for each file keeps the contents apart, or later files would be listed as
    // copies and the counts would not hold.
    int hour = 0;
    for (const char* rec : {"src/a.rvd", "src/b.dat", "src/c.rvd", "src/skip/d.rvd", "src/x/e.RVD"})
        gen(tmp / rec, station_desc("PT", 1, hour++));
    fs::create_directories(tmp / "empty/sub");
    // A name is taken when one of the patterns fits and no exclusion does. c.rvd is left out by
    // c*, and SKIP leaves out the folder skip with what is in it, regardless of case.
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--match", "*.rvd", "--match", "*.dat",
                                "--exclude", "c*", "--exclude", "SKIP", "-q"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The output is cut from its very beginning, not searched for the summary, so -q must have
    // printed nothing before it. 3 x 60288 = 180864 bytes.
    EXPECT_EQ(r.out.substr(0, r.out.find(" in ")),
              "Summary: 3 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed; 180864 bytes");
    EXPECT_EQ(sources(tmp / "out"), (std::vector<std::vector<std::string>>{
                                        {tmp / "src/a.rvd"}, {tmp / "src/b.dat"}, {tmp / "src/x/e.RVD"}}));
    // The exclusions are not remembered from the run before, so c.rvd is converted now. The
    // unchanged a.rvd gets a line only because of -v.
    r = convert({tmp / "src", "--out", tmp / "out", "--match", "*.rvd", "-v"});
    EXPECT_NE(r.out.find("skipped   " + tmp / "src/a.rvd\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("converted " + tmp / "src/c.rvd: "), std::string::npos) << r.out;

    fs::create_symlink(tmp / "nowhere.rvd", tmp / "src/dangling.rvd");
    // The link names itself in its own folder, so following it ends with an error other than that
    // of the link whose target does not exist.
    fs::create_symlink("loop.rvd", tmp / "src/loop.rvd");
    r = convert({tmp / "src", tmp / "empty", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 1) << r.out;
    for (const std::string& line :
         {"  failed    " + tmp / "src/dangling.rvd" + ": Cannot open " + tmp / "src/dangling.rvd" +
              ": No such file or directory\n",
          "  failed    " + tmp / "src/loop.rvd" + ": Cannot open " + tmp / "src/loop.rvd" +
              ": Too many levels of symbolic links\n",
          "  failed    " + tmp / "empty" + ": no recordings found under " + tmp / "empty" + "\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // The empty SOURCE is also told on the error stream, while the two links are reported in the
    // run's output alone.
    EXPECT_EQ(r.err, "keldro-batch: no recordings found under " + tmp / "empty" + "\n");
}

// --dry-run tells what a run would do and why, and writes nothing: not even
// an OUTROOT that is not there.
TEST(Batch, ADryRunTellsAndWritesNothing) {
    e2e::TempDir tmp;
    gen(tmp / "src/a.rvd", station_desc("DR", 1, 0));
    gen(tmp / "src/b.rvd", station_desc("DR", 1, 1));
    // What it tells of the recordings (the space the run needs has its own test).
    const auto told = e2e::without_space_line;
    // Planning needs no database here: the output folder does not exist, and both recordings are
    // simply new.
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(told(r.out), "convert   " + tmp / "src/a.rvd: new\nconvert   " + tmp / "src/b.rvd: new\n" +
                         "Dry run: 2 to convert, 0 skipped, 0 changed, 0 conflicts, 0 failed; nothing was written\n");
    EXPECT_FALSE(e2e::exists(tmp / "out"));

    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    gen(tmp / "src/b.rvd", station_desc("DR", 1, 1, 20));
    gen(tmp / "src/c.rvd", station_desc("DR", 1, 2));
    fs::create_directories(tmp / "src/copies");
    fs::copy(tmp / "src/a.rvd", tmp / "src/copies/a.rvd");
    const auto before = e2e::snapshot(tmp / "out");
    // The short option is used, with -v so that the skipped recording is listed. The lines come in
    // path order, which puts copies/a.rvd after c.rvd.
    r = convert({tmp / "src", "--out", tmp / "out", "-n", "-v"});
    // The status is the one a real run would give: b.rvd has changed and is not replaced, so it is
    // 1 although nothing was attempted.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(told(r.out), "skipped   " + tmp / "src/a.rvd\n" + "changed   " + tmp / "src/b.rvd" +
                         ": changed since it was converted (size 60288 -> 41728); --replace converts it again\n" +
                         "convert   " + tmp / "src/c.rvd: new\n" + "duplicate " + tmp / "src/copies/a.rvd" +
                         ": a copy of " + tmp / "src/a.rvd\n" +
                         "Dry run: 1 to convert, 1 skipped, 1 changed, 0 conflicts, 0 failed, 1 duplicates;"
                         " nothing was written\n");
    // With another type and --replace the unchanged a.rvd is planned too, and the reason tells the
    // type as the cause.
    r = convert({tmp / "src", "--out", tmp / "out", "-n", "--replace", "--type", "f8"});
    EXPECT_NE(r.out.find("convert   " + tmp / "src/a.rvd: again, as f8\n"), std::string::npos) << r.out;
    // The snapshot was taken before both dry runs on the campaign, so it covers them together, the
    // database included.
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");
}

// Every path is checked before anything is converted or created; a report
// never overwrites what is not a report.
TEST(Batch, PathsAreCheckedBeforeTheFirstConversion) {
    e2e::TempDir tmp;
    gen(tmp / "src/a.rvd", station_desc("PC", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    e2e::write_file(tmp / "notes.json", "my notes\n");
    fs::create_directories(tmp / "ro");
    ASSERT_EQ(chmod((tmp / "ro").c_str(), 0555), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The report paths are, in turn, a recording, the database of a campaign that does not exist
    // yet, a file of other content and a folder. OUTROOT would be acceptable in these cases, which
    // makes its absence afterwards meaningful.
    const Case cases[] = {
        {{tmp / "gone", "--out", tmp / "new"},
         "keldro-batch: Cannot open SOURCE " + tmp / "gone" + ": No such file or directory\n"},
        {{tmp / "src", "--out", tmp / "new", "--report", tmp / "src/a.rvd"},
         "keldro-batch: --report " + tmp / "src/a.rvd" + " has the name of a recording\n"},
        {{tmp / "src", "--out", tmp / "new", "--report", tmp / "new/keldro.sqlite"},
         "keldro-batch: --report " + tmp / "new/keldro.sqlite" + " is one of the campaign's own files\n"},
        {{tmp / "src", "--out", tmp / "new", "--report", tmp / "notes.json"},
         "keldro-batch: --report " + tmp / "notes.json" + " exists and is not a keldro-batch report\n"},
        {{tmp / "src", "--out", tmp / "new", "--report", tmp / "src"},
         "keldro-batch: --report " + tmp / "src" + " is a folder\n"},
    };
    for (const Case& c : cases) {
        e2e::RunResult r = convert(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        // The refusal comes before the first line of progress, so standard output is empty.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(e2e::exists(tmp / "new")) << c.err;
    }
    EXPECT_EQ(e2e::read_file(tmp / "notes.json"), "my notes\n");
    // A usage error found later still leaves its report.
    e2e::write_file(tmp / "bad.csv", "net,sta\n");
    e2e::RunResult r = convert({tmp / "src", "--out", tmp / "out", "--stations", tmp / "bad.csv", "--report",
                                tmp / "r.json"});
    // The table's header lacks required columns. The report's own path had been checked by then,
    // so the status can be written to it.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(e2e::read_file(tmp / "r.json").find("\"exit_status\": 2"), std::string::npos);
    // A report names a file whose name is not UTF-8 by its bytes.
    gen(tmp / "src/\xff.rvd", station_desc("PC", 1, 1));
    // The byte 0xff does not occur in UTF-8, while the file system accepts it in a name. The
    // recording converts as usual, and the report has to name it without breaking its own
    // encoding.
    r = convert({tmp / "src", "--out", tmp / "out", "--report", tmp / "r.json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string report = e2e::read_file(tmp / "r.json");
    std::string hex;
    // The bytes are taken as unsigned, so 0xff prints as the two digits ff. A signed char would be
    // extended and print more than h can hold.
    for (unsigned char ch : tmp / "src/\xff.rvd") {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", ch);
        hex += h;
    }
    EXPECT_NE(report.find("\"path_hex\": \"" + hex + "\""), std::string::npos) << report;
}

// Commands that only read work on an archive that cannot be written.
TEST(Batch, ReadingCommandsWorkOnAReadOnlyArchive) {
    e2e::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    gen(tmp / "src/a.rvd", station_desc("RO", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    e2e::RunOptions as_user;
    as_user.unprivileged = true;
    // The output of a run that may write serves as the reference for the runs that may not.
    const e2e::RunResult status = e2e::run({batch(), "status", tmp / "out"});
    const e2e::RunResult gaps = e2e::run({batch(), "gaps", tmp / "out"});
    const auto before = e2e::snapshot(tmp / "out");
    for (const char* command : {"status", "gaps"}) {
        e2e::RunResult r = e2e::run({batch(), command, tmp / "out"}, as_user);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_EQ(r.out, std::string(command) == "status" ? status.out : gaps.out) << command;
    }
    // Opening a database in WAL mode normally creates files beside it. The comparison shows that
    // the readers left none.
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");

    // Another process holds a commit in the -wal, not yet in the file: the
    // reader that cannot write the folder reads it too.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((tmp / "out/keldro.sqlite").c_str(), &writer), SQLITE_OK);
    // Without automatic checkpoints the insert stays in the -wal file. The connection is kept open
    // until the end of the test, because closing the last one would move the commit into the
    // database.
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA wal_autocheckpoint=0; INSERT INTO recordings(source, rel, outdir, stem, size,"
                           " mtime_ns, xxh3, status, message, type, converted_at, seconds) VALUES('/src/planted.rvd',"
                           " 'planted.rvd', '.', 'planted', 0, 0, '', 'failed', 'planted', 'i4', '', 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const e2e::RunResult with_wal = e2e::run({batch(), "status", tmp / "out"});
    // This makes sure that the planted row is visible to a normal reader. Otherwise both outputs
    // could agree by missing it.
    ASSERT_NE(with_wal.out.find("/src/planted.rvd"), std::string::npos) << with_wal.out;
    const auto held = e2e::snapshot(tmp / "out");
    e2e::RunResult r = e2e::run({batch(), "status", tmp / "out"}, as_user);
    // A reader that opened the main file alone would print a valid but older status, so the
    // outputs are compared instead of the exit status.
    EXPECT_EQ(r.out, with_wal.out) << r.err;
    EXPECT_EQ(e2e::folder_changes(held, e2e::snapshot(tmp / "out")), "");
    sqlite3_close(writer);
}

TEST(Batch, VersionAnswersToItsShortOption) {
    for (const char* flag : {"-V", "--version"}) {
        e2e::RunResult r = e2e::run({batch(), flag});
        EXPECT_EQ(r.status, 0) << flag;
        // The version comes from the build, so the test needs no change when it is raised.
        EXPECT_EQ(r.out, std::string("keldro-batch ") + KELDRO_VERSION + "\n") << flag;
    }
}

// Temporary files a killed run left (named as the atomic replacement names
// them) are removed by the next run; an output that happens to be named so
// stays.
TEST(Batch, TemporaryFilesAKilledRunLeftAreRemoved) {
    e2e::TempDir tmp;
    gen(tmp / "src/S2/day1/r.rvd", station_desc("TM", 1, 0));
    ruvagen::RecordingDesc odd = station_desc("TM", 1, 1);
    // A channel of six letters and digits, in a recording whose name begins with .tmp., gives an
    // output that looks just like a temporary file. Only what the campaign knows of its outputs
    // can tell them apart.
    odd.names = {"Ab12Cd"};
    gen(tmp / "src/S2/day1/.tmp.x.rvd", odd);  // writes .tmp.x.Ab12Cd
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    const Files converted = tree(tmp / "out");
    // Without this file the test would not cover the case that a name fits the pattern and must
    // stay.
    ASSERT_TRUE(converted.count("S2/day1/.tmp.x.Ab12Cd"));
    for (const char* left : {"out/.tmp.campaign.wfdisc.Qx81zP", "out/S2/day1/.tmp.r.wfdisk.a1B2c3"})
        e2e::write_file(tmp / left, "half\n");
    for (const char* command : {"convert", "index"}) {
        // The run has nothing to convert, so the removal cannot depend on the folder being written
        // to.
        e2e::RunResult r = command == std::string("convert") ? convert({tmp / "src", "--out", tmp / "out"})
                                                              : e2e::run({batch(), "index", tmp / "out"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Recovered: removed 2 temporary files a killed run left in " + tmp / "out\n"),
                  std::string::npos)
            << command << ": " << r.out;
        EXPECT_EQ(e2e::folder_changes(converted, tree(tmp / "out")), "") << command;
        // tree() leaves out names at the top that begin with a dot, so the file there needs its
        // own check. The one in S2/day1 is covered by the comparison above.
        EXPECT_FALSE(e2e::exists(tmp / "out/.tmp.campaign.wfdisc.Qx81zP")) << command;
        // The files are put back for the second command, which would otherwise find nothing to
        // remove.
        for (const char* left : {"out/.tmp.campaign.wfdisc.Qx81zP", "out/S2/day1/.tmp.r.wfdisk.a1B2c3"})
            e2e::write_file(tmp / left, "half\n");
    }
}

// A damaged page in an index no query of a run reads is found before a
// command writes anything into the database.
TEST(Batch, ADamagedDatabaseIsRefusedByCommandsThatWrite) {
    e2e::TempDir tmp;
    gen(tmp / "src/a.rvd", station_desc("DB", 1, 0));
    ASSERT_EQ(convert({tmp / "src", "--out", tmp / "out"}).status, 0);
    const std::string db = tmp / "out/keldro.sqlite";
    const int page = std::stoi(query(db, "PRAGMA page_size")[0][0]);
    // The root page of the index is looked up in SQLite's schema table, so the damage hits this
    // index and leaves the tables readable.
    const int root = std::stoi(query(db, "SELECT rootpage FROM sqlite_master WHERE name='recordings_content'")[0][0]);
    {
        const int fd = open(db.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string junk(static_cast<size_t>(page), '\x7f');
        // SQLite numbers its pages from 1, so page n begins at (n - 1) times the page size. One
        // page is overwritten in full and the file keeps its length.
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(root - 1) * page), page);
        close(fd);
    }
    const auto before = e2e::snapshot(tmp / "out");
    for (const char* command : {"convert", "index"}) {
        e2e::RunResult r = std::string(command) == "convert" ? convert({tmp / "src", "--out", tmp / "out"})
                                                             : e2e::run({batch(), "index", tmp / "out"});
        EXPECT_EQ(r.status, 1) << command << ": " << r.out;
        // The message is compared from its start up to the bracket, since the detail after it is
        // SQLite's own wording.
        EXPECT_EQ(r.err.rfind("keldro-batch: " + db + ": the database is damaged (", 0), 0u) << command << ": " << r.err;
    }
    // Both commands are covered by the snapshot: neither may repair, extend or otherwise write to
    // a database it has refused.
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");
}

// Two copies new in one run whose content fails: both fail, as two runs
// would find; neither is a copy of a converted recording.
TEST(Batch, CopiesOfAFailingRecordingFailBoth) {
    e2e::TempDir tmp;
    std::vector<uint8_t> bytes = ruvagen::build(station_desc("CF", 1, 0, 1));
    // 1000 bytes are less than the 4608 before the first block, so the recording cannot be read at
    // all.
    bytes.resize(1000);
    fs::create_directories(tmp / "src/a");
    fs::create_directories(tmp / "copy/a");
    e2e::write_file(tmp / "src/a/r.rvd", bytes);
    // Both files have the same content and the same path below their SOURCE. They could be taken
    // for a copy or for a conflict, and the failure has to come before either.
    e2e::write_file(tmp / "copy/a/r.rvd", bytes);
    e2e::RunResult r = convert({tmp / "src", tmp / "copy", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary(r.out), "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 2 failed; 0 bytes") << r.out;
    // Each file has its own failed row, so repairing one of them later does not depend on the
    // other.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT status, count(*) FROM recordings GROUP BY status"),
              (std::vector<std::vector<std::string>>{{"failed", "2"}}));
    // A duplicate must refer to a converted original, and here there is none.
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM duplicates"),
              (std::vector<std::vector<std::string>>{{"0"}}));
}
