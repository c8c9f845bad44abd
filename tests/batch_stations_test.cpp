// keldro-batch with a station table: calibration on every wfdisc line of the
// campaign, the CSS 3.0 station tables and the StationXML document, the
// table applied again to a converted campaign, and tables that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "campaign/session/schema.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

using e2e::query;

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Station KTV (or `station`), channels SHZ, SHN, SHE and BHZ at 100 Hz, 60 s
// from the start of `day` of January 2026.
void gen(const std::string& path, int day, const std::string& station = "KTV") {
    ruvagen::RecordingDesc s = ruvagen::sample_preset();
    s.station = station;
    s.year = 2026;
    s.month = 1;
    s.day = day;
    fs::create_directories(fs::path(path).parent_path());
    // ASSERT_EQ returns from gen alone, so after a failed write the test is marked failed but its
    // body goes on. The macro also needs gen to return void.
    ASSERT_EQ(ruvagen::write_file(s, path), 0) << path;
}

const char* const kHeader =
    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n";

// SHZ swapped on 2026-01-08, between the two recordings; SHN all along; SHE
// and BHZ have no row.
std::string table(const std::string& after_calib = "0.8", bool with_shn = true) {
    // The offdate of the first SHZ row equals the ondate of the second, which is accepted as no
    // overlap: a row applies up to but not including its offdate. The quoted descrip holds a
    // comma, so a reader that split at every comma would break the first row. after_calib goes
    // into the second SHZ row as typed, which lets a test correct that sensor alone.
    return std::string(kHeader) +
           "XX,KTV,00,SHZ,2026-01-01,2026-01-08,45.5,7.25,1200,2,0,0,0.5,1,L4C,\"vault, first sensor\"\n"
           "XX,KTV,00,SHZ,2026-01-08,,45.5,7.25,1200,2,0,0," + after_calib + ",2,L22,second sensor\n" +
           (with_shn ? "XX,KTV,00,SHN,2026-01-01,,45.5,7.25,1200,2,0,90,0.25,1,L4C,north\n" : "");
}

e2e::RunResult batch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

// Columns [from, to] (1-based, inclusive) of a line, blanks around removed.
std::string cols(const std::string& line, size_t from, size_t to) {
    // A line that ends before the wanted columns gives a marker text, so the comparison fails with
    // a readable value instead of a partial field or an exception from substr.
    if (line.size() < to) return "<short line>";
    // Columns 44 to 51, for example, become substr(43, 8).
    std::string s = line.substr(from - 1, to - from + 1);
    s.erase(0, s.find_first_not_of(' '));
    // In an all-blank field the erase above has emptied s already; find_last_not_of then returns
    // npos, npos + 1 wraps to 0, and erasing from 0 leaves the empty string.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// The wfdisc columns this test reads.
struct Calibration {
    // The numbers are kept as text, so a comparison also covers how many decimals were written.
    std::string chanid, calib, calper, instype;
    // Comparing two maps of Calibration with EXPECT_EQ needs this operator; it compares all four
    // fields.
    bool operator==(const Calibration&) const = default;
};
// googletest finds this operator through the type's namespace and prints the fields when a
// comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Calibration& c) {
    return o << "{" << c.chanid << ", " << c.calib << ", " << c.calper << ", " << c.instype << "}";
}
Calibration of_line(const std::string& line) {
    return {cols(line, 44, 51), cols(line, 101, 116), cols(line, 118, 133), cols(line, 135, 140)};
}

// dfile -> calibration, from a wfdisc file (dfile in columns 214-245).
std::map<std::string, Calibration> wfdisc_calibrations(const std::string& path) {
    std::map<std::string, Calibration> out;
    // The sample file's name is the key, so the order of lines does not matter. If a dfile came
    // twice, its last line would count.
    for (const std::string& l : e2e::crlf_lines(e2e::read_file(path))) out[cols(l, 214, 245)] = of_line(l);
    return out;
}

std::map<std::string, Calibration> db_calibrations(const std::string& db) {
    std::map<std::string, Calibration> out;
    // printf with six decimals gives calib and calper the same text as the wfdisc files have, so
    // that one expected map serves for files and database alike.
    for (const auto& r : query(db, "SELECT dfile, chanid, printf('%.6f', calib), printf('%.6f', calper), instype"
                                   " FROM wfdisc"))
        out[r[0]] = {r[1], r[2], r[3], r[4]};
    return out;
}

// What a channel without a station table row gets: no chanid (-1), calib 0, calper -1 and "-" as
// the instrument.
const Calibration kNull = {"-1", "0.000000", "-1.000000", "-"};

using Want = std::map<std::string, Calibration>;  // dfile -> calibration

// Every wfdisc line the campaign holds (per recording, campaign.wfdisc,
// database) has the calibration `want` gives its sample file.
void expect_calibrations(const std::string& out, const Want& want) {
    Want own = wfdisc_calibrations(out + "/a/r1.wfdisk");
    // merge moves over the entries whose key is not yet in own. The names of r1 and r2 differ, so
    // the four channels of each add up to eight entries.
    own.merge(wfdisc_calibrations(out + "/a/r2.wfdisk"));
    // Whole maps are compared, so a missing or an additional sample file fails as much as a wrong
    // value. EXPECT rather than ASSERT lets the other two places be checked as well.
    EXPECT_EQ(own, want) << "per-recording wfdisc files";
    EXPECT_EQ(wfdisc_calibrations(out + "/campaign.wfdisc"), want) << "campaign.wfdisc";
    EXPECT_EQ(db_calibrations(out + "/keldro.sqlite"), want) << "database";
}

// r1, of 5 January, falls under the SHZ row that ends on 8 January, and r2, of the 10th, under the
// one that starts then. after_calib is expected in its written form here: "0.8" in the table is
// "0.800000" in a wfdisc line. The chanid numbers follow channel and then ondate, not the table's
// order: SHN is 1, the SHZ rows are 2 and 3.
Want swap_calibrations(const std::string& after_calib) {
    return {{"r1.SHZ", {"2", "0.500000", "1.000000", "L4C"}},
            {"r2.SHZ", {"3", after_calib, "2.000000", "L22"}},
            {"r1.SHN", {"1", "0.250000", "1.000000", "L4C"}},
            {"r2.SHN", {"1", "0.250000", "1.000000", "L4C"}},
            {"r1.SHE", kNull}, {"r2.SHE", kNull}, {"r1.BHZ", kNull}, {"r2.BHZ", kNull}};
}

// A converted campaign: recordings on 5 and 10 January, the table in st.csv.
struct Converted {
    // tmp has to stay the first member: members are initialised in the order of declaration, and
    // out and csv are built from it.
    e2e::TempDir tmp;
    std::string out = tmp / "out", csv = tmp / "st.csv";
    e2e::RunResult run;
    // A constructor cannot use ASSERT macros, so the result is kept in run and each test asserts
    // its status before it looks at the campaign.
    Converted() {
        gen(tmp / "src/a/r1.rvd", 5);
        gen(tmp / "src/a/r2.rvd", 10);
        e2e::write_file(csv, table());
        run = batch({"convert", tmp / "src", "--out", out, "--stations", csv, "--report", tmp / "report.json",
                     "--progress", "lines"});
    }
};

TEST(BatchStations, SensorSwapPutsEachRowsCalibrationOnItsRecordings) {
    Converted c;
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    // The count is of channels per recording: SHE and BHZ in two recordings make 4, while the list
    // of names below has two entries.
    EXPECT_NE(c.run.out.find(", 0 failed, 4 uncalibrated;"), std::string::npos) << c.run.out;
    // The channels no row applies to are named, once each, by the run, the
    // report, index and status.
    EXPECT_NE(c.run.out.find("  uncalibrated (no station table row): KTV BHZ, KTV SHE\n"), std::string::npos)
        << c.run.out;
    const std::string report = e2e::read_file(c.tmp / "report.json");
    EXPECT_NE(report.find("\"uncalibrated\": 4"), std::string::npos);
    EXPECT_NE(report.find("\"uncalibrated_channels\": [\n    \"KTV BHZ\",\n    \"KTV SHE\"\n  ]"), std::string::npos)
        << report;
    // This applies the same table once more, so the calibrations checked at the end of the test
    // are those left after an index run, not straight after the conversion.
    EXPECT_NE(batch({"index", c.out, "--stations", c.csv}).out.find("Uncalibrated (no station table row): KTV BHZ, KTV SHE\n"),
              std::string::npos);
    EXPECT_NE(batch({"status", c.out}).out.find("Uncalibrated (no station table row): KTV BHZ, KTV SHE\n"),
              std::string::npos);
    expect_calibrations(c.out, swap_calibrations("0.800000"));
}

// A campaign that writes miniSEED refuses a table whose station has no SEED
// station code of at most 5 characters, before converting anything.
TEST(BatchStations, MiniSeedNeedsASeedStationCodeForEveryStation) {
    e2e::TempDir tmp;
    gen(tmp / "src/r1.rvd", 5);
    std::string t = table();
    // The replacement is 8 characters long, and stepping by 8 continues the search behind it.
    // KTVABC has 6 characters: it fits the CSS 3.0 sta column but is one too long for SEED.
    for (size_t at = 0; (at = t.find(",KTV,", at)) != std::string::npos; at += 8) t.replace(at, 5, ",KTVABC,");
    e2e::write_file(tmp / "st.csv", t);
    // The recording itself still has the station KTV, which would fit SEED; the refusal comes from
    // the table's code.
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv", "--format",
                              "both", "--network", "XX"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // tmp / "..." puts the folder's path in front, so the message has to start with the table's
    // full path and the line of its first row.
    EXPECT_NE(r.err.find(tmp / "st.csv:2: "), std::string::npos) << r.err;
    EXPECT_FALSE(e2e::exists(tmp / "out"));
}

// A column of a CSS 3.0 flat-file line: 1-based inclusive columns, and
// whether the value is right-justified (a number) or left-justified (text).
struct Column {
    const char* name;
    size_t from, to;
    bool number;
};

// As the CSS 3.0 site and sitechan layouts give them.
const Column kSite[] = {{"sta", 1, 6, false},       {"ondate", 8, 15, true},   {"offdate", 17, 24, true},
                        {"lat", 26, 34, true},      {"lon", 36, 44, true},     {"elev", 46, 54, true},
                        {"staname", 56, 105, false}, {"statype", 107, 110, false}, {"refsta", 112, 117, false},
                        {"dnorth", 119, 127, true}, {"deast", 129, 137, true}, {"lddate", 139, 155, false}};
// One blank column separates neighbouring fields, and the last field ends where the line ends, at
// column 140. fields() relies on both.
const Column kSitechan[] = {{"sta", 1, 6, false},       {"chan", 8, 15, false},   {"ondate", 17, 24, true},
                            {"chanid", 26, 33, true},   {"offdate", 35, 42, true}, {"ctype", 44, 47, false},
                            {"edepth", 49, 57, true},   {"hang", 59, 64, true},    {"vang", 66, 71, true},
                            {"descrip", 73, 122, false}, {"lddate", 124, 140, false}};

// The fields of `line` by the layout, each checked to sit in its columns:
// blanks between the fields, numbers ending in the last column, text
// starting in the first.
template <size_t N>
std::vector<std::string> fields(const std::string& line, const Column (&layout)[N]) {
    // The end of the last field is the length of the whole line: 155 for site, 140 for sitechan.
    EXPECT_EQ(line.size(), layout[N - 1].to) << line;
    std::vector<std::string> out;
    for (const Column& c : layout) {
        std::string v = cols(line, c.from, c.to);
        // c.from - 2 is the 0-based index of the column just before the field. The first field has
        // none, and the size check keeps a short line from being read past its end.
        if (c.from > 1 && line.size() >= c.from) {
            EXPECT_EQ(line[c.from - 2], ' ') << c.name << ": " << line;
        }
        if (line.size() >= c.to && !v.empty()) {
            // For a number the last column must be filled, for text the first. A field that is
            // blank throughout has nothing to justify and is left out.
            EXPECT_NE(line[(c.number ? c.to : c.from) - 1], ' ') << c.name << " not justified: " << line;
        }
        // The value of lddate is not compared, just its length: columns 139 to 155 of site, or 124
        // to 140 of sitechan, filled to the edges give 17.
        out.push_back(c.name == std::string("lddate") ? std::to_string(v.size()) + " characters" : v);
    }
    return out;
}

TEST(BatchStations, SiteAndSitechanLinesHaveTheCss30Columns) {
    Converted c;
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    std::vector<std::string> site = e2e::crlf_lines(e2e::read_file(c.out + "/campaign.site"));
    // The three rows of the table share one station, which gives a single site line.
    ASSERT_EQ(site.size(), 1u);
    // Dates are written as year and day of the year, so 1 January 2026 is 2026001, and an open end
    // is -1. The table's elev of 1200 is written as 1.2000, a thousandth of it.
    EXPECT_EQ(fields(site[0], kSite),
              (std::vector<std::string>{"KTV", "2026001", "-1", "45.5000", "7.2500", "1.2000", "-", "ss", "-",
                                        "0.0000", "0.0000", "17 characters"}));
    // Lines are ordered by channel, then ondate, and chanid counts up in that order. The day of
    // the swap, 2026008, is both the offdate of id 2 and the ondate of id 3. edepth is divided by
    // 1000 like elev: 2 becomes 0.0020.
    const std::vector<std::vector<std::string>> want = {
        {"KTV", "SHN", "2026001", "1", "-1", "n", "0.0020", "0.0", "90.0", "north", "17 characters"},
        {"KTV", "SHZ", "2026001", "2", "2026008", "n", "0.0020", "0.0", "0.0", "vault, first sensor",
         "17 characters"},
        {"KTV", "SHZ", "2026008", "3", "-1", "n", "0.0020", "0.0", "0.0", "second sensor", "17 characters"}};
    std::vector<std::string> sitechan = e2e::crlf_lines(e2e::read_file(c.out + "/campaign.sitechan"));
    ASSERT_EQ(sitechan.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fields(sitechan[i], kSitechan), want[i]) << i;

    const std::string db = c.out + "/keldro.sqlite";
    // The database has to hold the same dates, numbers and ids as the flat files checked above.
    EXPECT_EQ(query(db, "SELECT sta, ondate, offdate, printf('%.4f', elev) FROM site"),
              (Rows{{"KTV", "2026001", "-1", "1.2000"}}));
    EXPECT_EQ(query(db, "SELECT chanid, chan, ondate, offdate, descrip FROM sitechan ORDER BY chanid"),
              (Rows{{"1", "SHN", "2026001", "-1", "north"},
                    {"2", "SHZ", "2026001", "2026008", "vault, first sensor"},
                    {"3", "SHZ", "2026008", "-1", "second sensor"}}));
}

TEST(BatchStations, StationXmlValidatesAgainstTheSchema) {
    Converted c;
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    const std::string xml = c.out + "/campaign.xml";
    // --nonet keeps xmllint from fetching anything over the network. Its exit status is 0 only if
    // the document validates.
    e2e::RunResult r = e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, xml});
    EXPECT_EQ(r.status, 0) << r.err;
    // The converted channels' sampling rate is in the document.
    EXPECT_NE(e2e::read_file(xml).find("<SampleRate>100</SampleRate>"), std::string::npos);
}

// Contents and modification time of every sample file below `dir`.
std::map<std::string, std::string> sample_files(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : e2e::snapshot(dir)) {
        // Sample files are named like a/r1.SHZ. The "/r" test leaves out the campaign files at the
        // top, and the wfdisk files are skipped because index may rewrite them.
        if (name.find("/r") == std::string::npos || name.ends_with(".wfdisk")) continue;
        struct stat st{};
        EXPECT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
        // With the modification time to the nanosecond in the value, a file rewritten with
        // identical bytes still shows as changed.
        out[name] = bytes + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

TEST(BatchStations, IndexAppliesACorrectedTableWithoutTouchingSampleFiles) {
    Converted c;
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    const auto samples = sample_files(c.out);
    ASSERT_EQ(samples.size(), 8u);
    // The second sensor's calib corrected, and SHN's row dropped.
    e2e::write_file(c.csv, table("0.9", false));
    e2e::RunResult r = batch({"index", c.out, "--stations", c.csv});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Want want = swap_calibrations("0.900000");
    want["r1.SHN"] = want["r2.SHN"] = kNull;
    // The SHZ rows keep their chanids; SHN's is given to no other row.
    expect_calibrations(c.out, want);
    EXPECT_EQ(sample_files(c.out), samples);
    EXPECT_EQ(e2e::crlf_lines(e2e::read_file(c.out + "/campaign.sitechan")).size(), 2u);
    for (const auto& [name, bytes] : e2e::snapshot(c.out)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(BatchStations, RunAgainWithTheSameTableChangesNoByte) {
    Converted c;
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    const auto before = e2e::snapshot(c.out);
    e2e::RunResult r = batch({"convert", c.tmp / "src", "--out", c.out, "--stations", c.csv});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An empty text means no difference between the two snapshots.
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(c.out)), "");
    r = batch({"index", c.out, "--stations", c.csv});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The comparison is again with the state after the first conversion, so it covers the second
    // convert and the index run together.
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(c.out)), "");
}

TEST(BatchStations, VersionOneDatabaseGetsTheStationTables) {
    Converted c;
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    const std::string db = c.out + "/keldro.sqlite";
    query(db, "DROP TABLE site");
    query(db, "DROP TABLE sitechan");
    // What later versions added.
    for (const char* sql : {"ALTER TABLE recordings DROP COLUMN formats", "ALTER TABLE recordings DROP COLUMN warnings",
                            "DROP INDEX recordings_content", "DROP TABLE duplicates", "DROP TABLE merged_shards",
                            "DROP TABLE removals", "DROP TABLE moves", "DROP INDEX wfdisc_file",
                            "DROP TABLE clock_inputs", "DROP TABLE clock_pieces", "DROP TABLE clock_stations",
                            "ALTER TABLE sds_exports DROP COLUMN corrected",
                            "ALTER TABLE sds_exports DROP COLUMN correction", "DROP TABLE chanids",
                            "ALTER TABLE recordings DROP COLUMN options",
                            "ALTER TABLE recordings DROP COLUMN missing_samples",
                            "ALTER TABLE recordings DROP COLUMN missing_seconds", "DROP TABLE relocations"})
        query(db, sql);
    query(db, "PRAGMA user_version=1");
    ASSERT_EQ(query(db, "PRAGMA user_version"), (Rows{{"1"}}));
    e2e::RunResult r = batch({"index", c.out, "--stations", c.csv});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(query(db, "PRAGMA user_version"), (Rows{{std::to_string(campaign::kSchemaVersion)}}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM site"), (Rows{{"1"}}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM sitechan"), (Rows{{"3"}}));
}

TEST(BatchStations, BadTableIsRefusedWithItsLineAndNothingConverts) {
    const std::string good = "XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,x\n";
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"missing column", "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype\n",
         "st.csv:1: missing column \"descrip\""},
        {"not a number", std::string(kHeader) + "XX,KTV,00,SHZ,2026-01-01,,north,7.25,1200,2,0,0,0.5,1,L4C,x\n",
         "st.csv:2: lat \"north\" is not a number"},
        {"offdate before ondate",
         std::string(kHeader) + "XX,KTV,00,SHZ,2026-01-09,2026-01-02,45.5,7.25,1200,2,0,0,0.5,1,L4C,x\n",
         "st.csv:2: offdate 2026-01-02 is not after ondate 2026-01-09"},
        {"station code longer than sta",
         std::string(kHeader) + "XX,KTVLONG,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,x\n",
         "st.csv:2: sta \"KTVLONG\" has 7 characters, more than the 6 a CSS 3.0 station code has"},
        {"semicolons with a missing column",
         "\xEF\xBB\xBFnet;sta;loc;chan;ondate;offdate;lat;lon;elev;edepth;hang;vang;calib;calper;descrip\n",
         "st.csv:1: missing column \"instype\""},
        {"a response file that cannot be read",
         "sensor_response,digitizer_gain," + std::string(kHeader) +
             "nope.xml,4e5,XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,,1,L4C,x\n",
         "st.csv:2: sensor_response nope.xml: cannot be read: No such file or directory"},
        {"overlapping rows",
         std::string(kHeader) + good + "XX,KTV,00,SHZ,2026-01-05,,45.5,7.25,1200,2,0,0,0.7,1,L4C,y\n",
         "st.csv:3: KTV SHZ overlaps line 2: both apply at 2026-01-05T00:00:00"},
    };
    for (const Case& k : cases) {
        e2e::TempDir tmp;
        gen(tmp / "src/a/r1.rvd", 5);
        e2e::write_file(tmp / "st.csv", k.text);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv"},
              std::vector<std::string>{"index", tmp / "out", "--stations", tmp / "st.csv"}}) {
            e2e::RunResult r = batch(args);
            EXPECT_EQ(r.status, 2) << k.what << ": " << args[0];
            EXPECT_NE(r.err.find(tmp / k.message), std::string::npos) << k.what << ": " << r.err;
            EXPECT_FALSE(e2e::exists(tmp / "out")) << k.what << ": " << args[0];
        }
    }
}

// The station code in the fixed header of a miniSEED 2 file's first record
// (bytes 8-12, blank-padded).
std::string mseed_station(const std::string& path) {
    const std::string bytes = e2e::read_file(path);
    // The code ends at byte 12, so at least 13 bytes are needed.
    if (bytes.size() < 13) return "<short file>";
    std::string s = bytes.substr(8, 5);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// sta of each line of a wfdisc file, in its order.
std::vector<std::string> stations_of(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : e2e::crlf_lines(e2e::read_file(path))) out.push_back(cols(l, 1, 6));
    return out;
}

TEST(BatchStations, RecorderNamesAreRenamedAndMiniSeedCodedByTheTable) {
    e2e::TempDir tmp;
    gen(tmp / "src/a/r1.rvd", 5, "KTVLONG");  // longer than the 6 columns of sta
    gen(tmp / "src/a/r2.rvd", 10, "KT51");    // mistyped for KTV15
    e2e::write_file(tmp / "st.csv",
                    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,"
                    "recsta,seedsta\n"
                    "XX,KTVLNG,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.35,1,L4C,x,KTVLONG,KTVL\n"
                    "XX,KTV15,00,SHZ,2026-01-01,,45.6,7.25,1200,2,0,0,0.5,1,L4C,x,KT51,\n"
                    "XX,KTV15,00,SHN,2026-01-01,,45.6,7.25,1200,2,0,90,0.25,1,L4C,x,KT51,\n"
                    "XX,ABC,00,SHZ,2026-01-01,,45.7,7.25,1200,2,0,0,0.5,1,L4C,x,,\n"
                    // The SEED code is a row's: each channel of KTVLNG has one.
                    "XX,KTVLNG,00,SHN,2026-01-01,,45.5,7.25,1200,2,0,90,0.35,1,L4C,x,KTVLONG,KTVL\n"
                    "XX,KTVLNG,00,SHE,2026-01-01,,45.5,7.25,1200,2,90,90,0.35,1,L4C,x,KTVLONG,KTVL\n"
                    "XX,KTVLNG,00,BHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.35,1,L4C,x,KTVLONG,KTVL\n");
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv",
                              "--format", "both", "--network", "YY"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // KTVLONG has 7 characters but is renamed to the 6 of KTVLNG, so no station name has to be
    // shortened and no warning about it may appear.
    EXPECT_EQ(r.err.find("cut to"), std::string::npos) << r.err;
    // The row no recording took, told once.
    const std::string unmatched =
        "keldro-batch: warning: " + tmp / "st.csv:5: the row of ABC SHZ from 2026-01-01T00:00:00 matches no recording\n";
    EXPECT_NE(r.err.find(unmatched), std::string::npos) << r.err;
    // The first and the last place of the text are the same only if it occurs once.
    EXPECT_EQ(r.err.find(unmatched), r.err.rfind(unmatched)) << r.err;

    // Every channel of a renamed recording is renamed, in its own wfdisc
    // file, campaign.wfdisc and the database.
    const std::vector<std::string> lng(4, "KTVLNG"), k15(4, "KTV15");
    EXPECT_EQ(stations_of(tmp / "out/a/r1.wfdisk"), lng);
    EXPECT_EQ(stations_of(tmp / "out/a/r2.wfdisk"), k15);
    // campaign.wfdisc is in the order of station names, not of recordings: KTV15 of r2 comes
    // before KTVLNG of r1, since '1' sorts before 'L'.
    std::vector<std::string> all = k15;
    all.insert(all.end(), lng.begin(), lng.end());
    EXPECT_EQ(stations_of(tmp / "out/campaign.wfdisc"), all);
    const std::string db = tmp / "out/keldro.sqlite";
    // The table has no SHE or BHZ row for KTV15, yet these channels are renamed with the rest of
    // their recording, which makes four lines for each station.
    EXPECT_EQ(query(db, "SELECT sta, count(*) FROM wfdisc GROUP BY sta"), (Rows{{"KTV15", "4"}, {"KTVLNG", "4"}}));
    // Ids go by station, channel and ondate: ABC SHZ is 1, KTV15 SHN and SHZ are 2 and 3, and
    // KTVLNG BHZ, SHE, SHN and SHZ are 4 to 7. Its place as first row of the table has no
    // influence.
    EXPECT_EQ(wfdisc_calibrations(tmp / "out/a/r1.wfdisk").at("r1.SHZ"),
              (Calibration{"7", "0.350000", "1.000000", "L4C"}));

    // miniSEED and StationXML name the stations by their SEED codes.
    EXPECT_EQ(mseed_station(tmp / "out/a/r1.mseed"), "KTVL");
    // The KTV15 rows leave seedsta empty, so sta itself is the SEED code; its 5 characters just
    // fit.
    EXPECT_EQ(mseed_station(tmp / "out/a/r2.mseed"), "KTV15");
    const std::string xml = e2e::read_file(tmp / "out/campaign.xml");
    // ABC is expected as well, although no recording matched it: a station in the table is in the
    // document even without data.
    for (const char* code : {"<Station code=\"KTVL\"", "<Station code=\"KTV15\"", "<Station code=\"ABC\""})
        EXPECT_NE(xml.find(code), std::string::npos) << code << "\n" << xml;
    e2e::RunResult lint = e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, tmp / "out/campaign.xml"});
    EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST(BatchStations, CalibIsStoredAsTheTablesDecimal) {
    e2e::TempDir tmp;
    gen(tmp / "src/a/r1.rvd", 5);
    // 0.35 is no float; 1234567.891 has more digits than a float holds.
    e2e::write_file(tmp / "st.csv", std::string(kHeader) +
                                        "XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.35,1,L4C,z\n"
                                        "XX,KTV,00,SHN,2026-01-01,,45.5,7.25,1200,2,0,90,1234567.891,1,L4C,n\n");
    // The order matters, since index works on the campaign that convert has made. The same checks
    // then run after each step.
    for (const char* step : {"convert", "index"}) {
        SCOPED_TRACE(step);
        // step is a pointer to characters; making a std::string of one side compares the text and
        // not the addresses.
        e2e::RunResult r = step == std::string("convert")
                               ? batch({"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv"})
                               : batch({"index", tmp / "out", "--stations", tmp / "st.csv"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string db = tmp / "out/keldro.sqlite";
        // SQLite compares the stored double exactly. Had 0.35 passed through a float, it would be
        // about 0.349999994 and the query would find no row.
        EXPECT_EQ(query(db, "SELECT chan FROM wfdisc WHERE calib = 0.35"), (Rows{{"SHZ"}}));
        EXPECT_EQ(query(db, "SELECT chan FROM wfdisc WHERE calib = 1234567.891"), (Rows{{"SHN"}}));
        for (const char* file : {"out/a/r1.wfdisk", "out/campaign.wfdisc"}) {
            const Want got = wfdisc_calibrations(tmp / file);
            EXPECT_EQ(got.at("r1.SHZ").calib, "0.350000") << file;
            // Near this value floats are 0.125 apart, so a float on the way would show up here as
            // 1234567.875000.
            EXPECT_EQ(got.at("r1.SHN").calib, "1234567.891000") << file;
        }
    }
}

}  // namespace

// The SEED codes of the first record of a miniSEED file: "NET.STA.LOC.CHA".
std::string mseed_codes(const std::string& path) {
    const std::string bytes = e2e::read_file(path);
    if (bytes.size() < 20) return "<short file>";
    auto field = [&](size_t at, size_t n) {
        std::string s = bytes.substr(at, n);
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    return field(18, 2) + "." + field(8, 5) + "." + field(13, 2) + "." + field(15, 3);
}

// Names of the files under `root`, relative to it, sorted.
std::vector<std::string> files_under(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BatchStations, RenamedRecorderTakesItsRecstaRowsBesideTheDeploymentRows) {
    // Station KD23 all along; for three days its recorder wrote KD32. Both
    // record on 10 January, inside the KD32 rows' dates.
    e2e::TempDir tmp;
    gen(tmp / "src/a/r1.rvd", 10, "KD23");
    gen(tmp / "src/a/r2.rvd", 10, "KD32");
    std::string csv = "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,"
                      "recsta\n";
    const std::vector<std::pair<std::string, std::string>> chans = {
        {"SHZ", "0,0"}, {"SHN", "0,90"}, {"SHE", "90,90"}, {"BHZ", "0,0"}};
    for (const auto& [chan, angles] : chans)
        csv += "XX,KD23,00," + chan + ",2026-01-01,,45.5,7.25,1200,2," + angles + ",0.5,1,L4C,deployment,\n";
    for (const auto& [chan, angles] : chans)
        csv += "XX,KD23,10," + chan + ",2026-01-09,2026-01-12,45.5,7.25,1200,2," + angles + ",0.8,2,L22,renamed,KD32\n";
    e2e::write_file(tmp / "st.csv", csv);
    const std::string out = tmp / "out";
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", out, "--stations", tmp / "st.csv", "--format", "both",
                              "--network", "YY"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("matches no recording"), std::string::npos) << r.err;

    // chanids by (sta, chan, ondate): BHZ 1-2, SHE 3-4, SHN 5-6, SHZ 7-8,
    // the deployment's row first.
    Want want;
    const std::map<std::string, int> first = {{"BHZ", 1}, {"SHE", 3}, {"SHN", 5}, {"SHZ", 7}};
    for (const auto& [chan, id] : first) {
        want["r1." + chan] = {std::to_string(id), "0.500000", "1.000000", "L4C"};
        want["r2." + chan] = {std::to_string(id + 1), "0.800000", "2.000000", "L22"};
    }
    expect_calibrations(out, want);
    EXPECT_EQ(stations_of(out + "/a/r2.wfdisk"), std::vector<std::string>(4, "KD23"));
    // Each recording has its rows' SEED codes, in its own miniSEED and the
    // SDS tree.
    EXPECT_EQ(mseed_codes(out + "/a/r1.mseed").substr(0, 11), "XX.KD23.00.");
    EXPECT_EQ(mseed_codes(out + "/a/r2.mseed").substr(0, 11), "XX.KD23.10.");
    ASSERT_EQ(batch({"export-sds", out, tmp / "sds"}).status, 0);
    std::vector<std::string> sds;
    for (const std::string& f : files_under(tmp / "sds"))
        if (f.find(".D.2026.010") != std::string::npos) sds.push_back(fs::path(f).filename().string());
    std::vector<std::string> want_sds;
    for (const char* loc : {"00", "10"})
        for (const char* chan : {"BHZ", "SHE", "SHN", "SHZ"})
            want_sds.push_back(std::string("XX.KD23.") + loc + "." + chan + ".D.2026.010");
    std::sort(sds.begin(), sds.end());
    std::sort(want_sds.begin(), want_sds.end());
    EXPECT_EQ(sds, want_sds);
    // Every row is a channel epoch of the station files.
    EXPECT_EQ(query(out + "/keldro.sqlite", "SELECT count(*) FROM sitechan WHERE sta = 'KD23'"), (Rows{{"8"}}));
    const std::string xml = e2e::read_file(out + "/campaign.xml");
    EXPECT_NE(xml.find("<Channel code=\"SHZ\" locationCode=\"10\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Channel code=\"SHZ\" locationCode=\"00\""), std::string::npos) << xml;

    // The table applied again to the converted campaign keeps each line's row.
    r = batch({"index", out, "--stations", tmp / "st.csv"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Calibrated 0 recordings anew"), std::string::npos) << r.out;
    expect_calibrations(out, want);
}

namespace chanid_kept {

// Stations KAA and KBB, SHZ and SHN each; with `split`, KAA SHZ's sensor
// changes on 2026-01-08 (a new epoch, sorting before every row of KBB).
std::string two_stations(bool split) {
    return std::string(kHeader) + "XX,KAA,00,SHN,2026-01-01,,45.5,7.25,1200,0,0,90,0.25,1,L4C,n\n" +
           (split ? "XX,KAA,00,SHZ,2026-01-01,2026-01-08,45.5,7.25,1200,0,0,0,0.5,1,L4C,z\n"
                    "XX,KAA,00,SHZ,2026-01-08,,45.5,7.25,1200,0,0,0,0.8,1,L22,z2\n"
                  : "XX,KAA,00,SHZ,2026-01-01,,45.5,7.25,1200,0,0,0,0.5,1,L4C,z\n") +
           "XX,KBB,00,SHN,2026-01-01,,46,7,900,0,0,90,0.25,1,L4C,n\n"
           "XX,KBB,00,SHZ,2026-01-01,,46,7,900,0,0,0,0.5,1,L4C,z\n";
}

ino_t inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

}  // namespace chanid_kept

// A new epoch takes the next chanid; every other epoch keeps its own, so
// that the wfdisc files of the recordings it does not apply to stay as they
// are: in this version's database, in one of before (its SEED codes' ids are
// the kept ones), and in a rebuilt one (the lines' ids).
TEST(BatchStations, ANewEpochTakesTheNextChanidAndTheOthersKeepTheirs) {
    using namespace chanid_kept;
    for (const std::string how : {"kept", "older database", "rebuilt"}) {
        SCOPED_TRACE(how);
        e2e::TempDir tmp;
        const std::string out = tmp / "out", csv = tmp / "st.csv", db = out + "/keldro.sqlite";
        gen(tmp / "src/a/r1.rvd", 5, "KAA");
        gen(tmp / "src/a/r2.rvd", 10, "KAA");
        gen(tmp / "src/b/r3.rvd", 10, "KBB");
        e2e::write_file(csv, two_stations(false));
        e2e::RunResult r = batch({"convert", tmp / "src", "--out", out, "--stations", csv});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // KAA SHN 1, SHZ 2; KBB SHN 3, SHZ 4.
        EXPECT_EQ(wfdisc_calibrations(out + "/b/r3.wfdisk")["r3.SHZ"].chanid, "4");
        if (how == "older database") {
            query(db, "DROP TABLE chanids");
            query(db, "DROP TABLE relocations");
            for (const char* column : {"options", "missing_samples", "missing_seconds"})
                query(db, std::string("ALTER TABLE recordings DROP COLUMN ") + column);
            query(db, "PRAGMA user_version=6");
        }
        const std::string r1 = e2e::read_file(out + "/a/r1.wfdisk"), r3 = e2e::read_file(out + "/b/r3.wfdisk");
        const ino_t r1_inode = inode(out + "/a/r1.wfdisk"), r3_inode = inode(out + "/b/r3.wfdisk");

        e2e::write_file(csv, two_stations(true));
        r = batch({"index", out, "--stations", csv});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Calibrated 1 recordings anew"), std::string::npos) << r.out;
        if (how == "rebuilt") {
            ASSERT_TRUE(fs::remove(db));
            r = batch({"rebuild", out, tmp / "src", "--stations", csv});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        // Only r2's SHZ line changed: the new epoch's id is the next one.
        EXPECT_EQ(e2e::read_file(out + "/a/r1.wfdisk"), r1);
        EXPECT_EQ(e2e::read_file(out + "/b/r3.wfdisk"), r3);
        EXPECT_EQ(inode(out + "/a/r1.wfdisk"), r1_inode);
        EXPECT_EQ(inode(out + "/b/r3.wfdisk"), r3_inode);
        const std::map<std::string, Calibration> r2 = wfdisc_calibrations(out + "/a/r2.wfdisk");
        EXPECT_EQ(r2.at("r2.SHZ"), (Calibration{"5", "0.800000", "1.000000", "L22"}));
        EXPECT_EQ(r2.at("r2.SHN").chanid, "1");
        EXPECT_EQ(query(db, "SELECT sta, chan, ondate, chanid FROM sitechan ORDER BY chanid"),
                  (Rows{{"KAA", "SHN", "2026001", "1"},
                        {"KAA", "SHZ", "2026001", "2"},
                        {"KBB", "SHN", "2026001", "3"},
                        {"KBB", "SHZ", "2026001", "4"},
                        {"KAA", "SHZ", "2026008", "5"}}));
        // A row dropped keeps its id from every later row: KBB SHN's 3 is
        // given to none, KAA's new BHZ gets 6.
        e2e::write_file(csv, two_stations(true) + "XX,KAA,00,BHZ,2026-01-01,,45.5,7.25,1200,0,0,0,2,1,L4C,b\n");
        std::string table = e2e::read_file(csv);
        table.erase(table.find("XX,KBB,00,SHN"), table.find("XX,KBB,00,SHZ") - table.find("XX,KBB,00,SHN"));
        e2e::write_file(csv, table);
        r = batch({"index", out, "--stations", csv});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(query(db, "SELECT sta, chan, chanid FROM sitechan WHERE chanid IN (3, 4, 6) ORDER BY chanid"),
                  (Rows{{"KBB", "SHZ", "4"}, {"KAA", "BHZ", "6"}}));
        EXPECT_EQ(wfdisc_calibrations(out + "/a/r1.wfdisk")["r1.BHZ"].chanid, "6");
    }
}
