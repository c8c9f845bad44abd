// The station table: reading it, matching channels to its rows, and the
// CSS 3.0 site tables and the StationXML document written from it.
#include "stations/station_table.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "stations/css_tables.h"
#include "stations/stationxml.h"
#include "support/e2e.h"

namespace {

namespace chr = std::chrono;

// Epoch seconds from the standard library's calendar.
double utc(int y, int m, int d, int hh = 0, int mi = 0, double s = 0) {
    // The calendar arithmetic is the standard library's, so the expected times do not rest on the
    // date parser under test. sys_days counts whole days from 1970-01-01 with no time zone:
    // 2023-01-01 is day 19358, which the return line turns into 1672531200 seconds. A leap day
    // needs no handling here.
    const chr::sys_days sd{chr::year{y} / chr::month(static_cast<unsigned>(m)) /
                           chr::day(static_cast<unsigned>(d))};
    return static_cast<double>(sd.time_since_epoch().count()) * 86400 + hh * 3600 + mi * 60 + s;
}

const char* const kHeader =
    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n";

// A sensor swap on BHZ at 2023-06-15 12:00, listed after its successor, and
// a BHN that runs on; columns in an order of their own, CR LF line ends, a
// quoted description with a comma and doubled quotes.
const char* const kSwapTable =
    "STA,chan,Net,loc,calib,calper,instype,ondate,offdate,lat,lon,elev,edepth,hang,vang,descrip,staname\r\n"
    "KTV,BHZ,XX,00,0.25,0.5,CMG3,2023-06-15T12:00:00,,46.5,7.25,1200,5,0,0,new sensor,Ktuva hill\r\n"
    "KTV,BHZ,XX,00,0.5,1,STS2,2023-01-01,2023-06-15T12:00:00,46.5,7.25,1200,5,0,0,"
    "\"Vault 2, \"\"north\"\" pier\",Ktuva hill\r\n"
    "KTV,BHN,XX,00,2,1,STS2,2023-01-01,,46.5,7.25,1200,5,90,90,north,Ktuva hill\r\n";

// Reads a table that must have no errors. EXPECT is used because ASSERT works only in functions
// returning void, so a faulty table is still returned and callers check the row count before they
// index. Warnings are not looked at. The name st.csv is what later messages about the table carry,
// such as those of seed_station_faults.
StationTable load_ok(const std::string& text) {
    StationLoad load = parse_station_table("st.csv", text);
    EXPECT_EQ(load.errors, std::vector<std::string>{});
    return load.table;
}

// An epoch holds its ondate but not its offdate. The old BHZ row ends at 12:00:00 and the new one
// begins there, so 11:59:59.5 gets calib 0.5 and 12:00:00 gets 0.25, with neither a gap nor an
// overlap at the swap.
TEST(StationTable, SensorSwapGivesEachSideItsOwnCalibration) {
    const StationTable table = load_ok(kSwapTable);
    ASSERT_EQ(table.rows.size(), 3u);

    struct Case {
        const char* what;
        const char* sta;
        const char* chan;
        double time;
        bool matches;
        float calib, calper;
        const char* instype;
        int32_t chanid;  // by (sta, chan, ondate): BHN 1, BHZ before the swap 2, after 3
    };
    // The calibrations are powers of two, which float holds exactly, so the checks below can
    // compare with EXPECT_EQ and need no tolerance.
    const Case cases[] = {
        {"before the first epoch", "KTV", "BHZ", utc(2022, 12, 31, 23, 59, 59), false, 0, 0, "", 0},
        {"first second of the old sensor", "KTV", "BHZ", utc(2023, 1, 1), true, 0.5f, 1.0f, "STS2", 2},
        {"just before the swap", "KTV", "BHZ", utc(2023, 6, 15, 11, 59, 59.5), true, 0.5f, 1.0f, "STS2", 2},
        {"at the swap", "KTV", "BHZ", utc(2023, 6, 15, 12), true, 0.25f, 0.5f, "CMG3", 3},
        {"months after", "KTV", "BHZ", utc(2024, 2, 1), true, 0.25f, 0.5f, "CMG3", 3},
        {"the other channel", "KTV", "BHN", utc(2023, 7, 1), true, 2.0f, 1.0f, "STS2", 1},
        {"channel not in the table", "KTV", "BHE", utc(2023, 7, 1), false, 0, 0, "", 0},
        {"names compared exactly", "ktv", "BHZ", utc(2023, 7, 1), false, 0, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wfdisc w = wfdisc_null;
        w.time = c.time;
        const StationRow* row = apply_station_row(table, c.sta, c.chan, w);
        // Pointers are compared, not contents: apply_station_row must pick the very row match_row
        // finds in this table, so the two cannot drift apart in how they choose.
        EXPECT_EQ(row, match_row(table, c.sta, c.chan, c.time));
        if (!c.matches) {
            EXPECT_EQ(row, nullptr);
            // Without a match the record must stay as it was. Comparing whole printed lines
            // against a null record with the same time catches a change to any printed field, not
            // just the four checked for a match.
            EXPECT_EQ(wfdisc_line(w), [&] { wfdisc n = wfdisc_null; n.time = c.time; return wfdisc_line(n); }());
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(w.calib, c.calib);
        EXPECT_EQ(w.calper, c.calper);
        EXPECT_STREQ(w.instype, c.instype);
        EXPECT_EQ(w.chanid, c.chanid);
    }

    // The quoted description reads back whole, with its quotes undoubled.
    const StationRow* old = match_row(table, "KTV", "BHZ", utc(2023, 3, 1));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->descrip, "Vault 2, \"north\" pier");
    EXPECT_EQ(old->line, 3u);
    EXPECT_EQ(old->staname, "Ktuva hill");
}

// A chanid is the row's rank, from 1, in the order of station, channel and ondate. Both texts hold
// the same rows, so ABC BHZ is 1, KTV BHE is 2 and KTV BHZ is 3 in each. A row that sorts earlier
// therefore moves the numbers of those after it.
TEST(StationTable, ChanidsFollowTheRowsNotTheirOrderInTheFile) {
    const std::string a = std::string(kHeader) +
                          "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,z\n"
                          "XX,ABC,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,z\n"
                          "XX,KTV,00,BHE,2023-01-01,,46.5,7.25,1200,5,90,90,0.5,1,STS2,e\n";
    const std::string b = std::string(kHeader) +
                          "XX,KTV,00,BHE,2023-01-01,,46.5,7.25,1200,5,90,90,0.5,1,STS2,e\n"
                          "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,z\n"
                          "XX,ABC,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,z\n";
    for (const std::string& text : {a, b}) {
        const StationTable t = load_ok(text);
        ASSERT_EQ(t.rows.size(), 3u);
        EXPECT_EQ(match_row(t, "ABC", "BHZ", utc(2023, 2, 1))->chanid, 1);
        EXPECT_EQ(match_row(t, "KTV", "BHE", utc(2023, 2, 1))->chanid, 2);
        EXPECT_EQ(match_row(t, "KTV", "BHZ", utc(2023, 2, 1))->chanid, 3);
    }
}

// Each text breaks one rule, and the whole lists of errors and warnings are compared, so a second
// message that merely follows from the first fault also fails the test. The wording is part of
// what is checked.
TEST(StationTable, EveryBadInputIsNamedByFileAndLine) {
    // This row has no offdate, so it applies from 2023-01-01 onwards. Any later row for the same
    // station and channel overlaps it unless their recsta differ, which is what the overlap cases
    // below build on.
    const std::string good = "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,vault\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"missing column",
         "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calper,instype,descrip\n"
         "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,1,STS2,vault\n",
         {"st.csv:1: missing column \"calib\""}, {}},
        {"column twice", "calib," + std::string(kHeader) + "1," + good,
         {"st.csv:1: column \"calib\" appears twice"}, {}},
        {"non-number on the second data line", kHeader + good +
         "XX,KTV,00,BHN,2023-01-01,,46.5,7.25,1200,5,90,90,abc,1,STS2,vault\n",
         {"st.csv:3: calib \"abc\" is not a number"}, {}},
        {"empty number", std::string(kHeader) + "XX,KTV,00,BHZ,2023-01-01,,,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:2: lat \"\" is not a number"}, {}},
        {"number with trailing text", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200m,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:2: elev \"1200m\" is not a number"}, {}},
        {"latitude out of range", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-01-01,,91,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:2: lat 91 is not from -90 to 90"}, {}},
        {"azimuth of a full turn", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,360,0,0.5,1,STS2,v\n",
         {"st.csv:2: hang 360 is not from 0 to 360, not including it"}, {}},
        {"zero calibration", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0,1,STS2,v\n",
         {"st.csv:2: calib 0 is not above 0"}, {}},
        {"offdate before ondate", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-01-01,2022-12-31,46.5,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:2: offdate 2022-12-31 is not after ondate 2023-01-01"}, {}},
        {"date that is not in the calendar", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-02-29,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:2: ondate \"2023-02-29\" is not an ISO date or date-time"}, {}},
        {"station name longer than sta's 6 columns", std::string(kHeader) +
         "XX,KTVLONG,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:2: sta \"KTVLONG\" has 7 characters, more than the 6 a CSS 3.0 station code has; recsta "
          "takes the recorder's name"}, {}},
        {"SEED station code longer than 5", "seedsta," + std::string(kHeader) + "KTVLON," + good,
         {"st.csv:2: seedsta \"KTVLON\" has 6 characters, more than the 5 a SEED station code has"}, {}},
        {"one recorder's name for two stations at once",
         "recsta," + std::string(kHeader) + "ST51," + good + "ST51,XX,ST15,00,BHZ,2023-03-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:3: recsta ST51 names ST15 here and KTV on line 2; both apply at 2023-03-01T00:00:00"}, {}},
        {"channel name cut to 8 columns", std::string(kHeader) +
         "XX,KTV,00,BHZLONGER,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {}, {"st.csv:2: chan \"BHZLONGER\" is longer than the 8 columns of chan; cut to \"BHZLONGE\""}},
        {"one station with two SEED codes at once", "seedsta," + std::string(kHeader) + "KT1," + good +
         "KT2,XX,KTV,00,BHN,2023-01-01,,46.5,7.25,1200,5,90,90,0.5,1,STS2,v\n",
         {"st.csv:3: station KTV differs from line 2 in network, seedsta, position or name; both apply at "
          "2023-01-01T00:00:00"}, {}},
        {"two rows for one channel at one time", kHeader + good +
         "XX,KTV,00,BHZ,2023-06-01,2023-07-01,46.5,7.25,1200,5,0,0,0.4,1,STS2,v\n",
         {"st.csv:3: KTV BHZ overlaps line 2: both apply at 2023-06-01T00:00:00"}, {}},
        {"two rows of one recsta at one time, a row without recsta between them",
         "recsta," + std::string(kHeader) + "," + good +
         "ST51,XX,KTV,00,BHZ,2023-03-01,2023-03-10,46.5,7.25,1200,5,0,0,0.4,1,STS2,v\n"
         "ST51,XX,KTV,00,BHZ,2023-03-05,2023-03-20,46.5,7.25,1200,5,0,0,0.4,1,STS2,v\n",
         {"st.csv:4: KTV BHZ overlaps line 3: both apply at 2023-03-05T00:00:00"}, {}},
        {"overlap counted past a quoted line end", std::string(kHeader) +
         "XX,KTV,00,BHZ,2023-01-01,2023-03-01,46.5,7.25,1200,5,0,0,0.5,1,STS2,\"two\nlines\"\n"
         "XX,KTV,00,BHZ,2023-02-01T06:30:00,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v\n",
         {"st.csv:4: KTV BHZ overlaps line 2: both apply at 2023-02-01T06:30:00"}, {}},
        {"one station at two places at once", kHeader + good +
         "XX,KTV,00,BHN,2023-01-01,,46.6,7.25,1200,5,90,90,0.5,1,STS2,v\n",
         {"st.csv:3: station KTV differs from line 2 in network, seedsta, position or name; both apply at "
          "2023-01-01T00:00:00"}, {}},
        {"short line", std::string(kHeader) + "XX,KTV,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,v\n",
         {"st.csv:2: 15 fields, the header has 16"}, {}},
        {"quote never closed", kHeader + good + "XX,KTV,00,BHN,\"2023-01-01,,46.5\n",
         {"st.csv:3: quote not closed"}, {}},
        {"no header", "\n\n", {"st.csv: no header line"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StationLoad load = parse_station_table("st.csv", c.text);
        EXPECT_EQ(load.errors, c.errors);
        EXPECT_EQ(load.warnings, c.warnings);
        // Only errors make a load fail. A channel name cut to 8 characters gives a warning, and
        // the table still counts as good.
        EXPECT_EQ(load.ok(), c.errors.empty());
    }

    // Here the file itself is opened, unlike the cases above, which pass their text in memory. A
    // file that cannot be read yields an error with the system's reason and no line number, not an
    // exception.
    const StationLoad missing = load_station_table("/nonexistent/st.csv");
    EXPECT_EQ(missing.errors,
              std::vector<std::string>{"/nonexistent/st.csv: cannot be read: No such file or directory"});
}

// A row as the tests compare it: every field read from the table.
std::string row_text(const StationRow& r) {
    // The line number comes first so that a caller can drop it by cutting at the first bar.
    // Numbers streamed here keep six significant digits, so 1672531200 prints as 1.67253e+09; a
    // test that needs exact values must compare those fields on their own. The station name is not
    // included either.
    std::ostringstream o;
    // A row without an end prints as open in place of its offdate, so whatever number the field
    // holds then plays no part in the comparison.
    o << r.line << "|" << r.net << "|" << r.sta << "|" << r.loc << "|" << r.chan << "|" << r.ondate << "|"
      << (r.open ? std::string("open") : std::to_string(r.offdate)) << "|" << r.lat << "|" << r.lon << "|"
      << r.elev << "|" << r.edepth << "|" << r.hang << "|" << r.vang << "|" << r.calib << "|" << r.calper
      << "|" << r.instype << "|" << r.descrip << "|" << r.recsta << "|" << r.seedsta;
    return o.str();
}

// parse_station_table is given no hint of the separator or the line end, so it has to tell them
// from the text. One table is rewritten in each form, and each must give the rows of the
// comma-separated one.
TEST(StationTable, SpreadsheetSavedTablesReadAsTheCommaSeparatedOne) {
    const std::string header = "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,"
                               "instype,descrip,recsta,seedsta\n";
    const std::string rows = "XX,ST15,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.35,1,STS2,\"pier, north\",ST51,\n"
                             "XX,ST19NR,,BHN,2023-01-01,,46.5,7.25,1200,5,90,90,2,1,STS2,north side,ST19NRTH,S19N\n";
    const StationTable want = load_ok(header + rows);
    ASSERT_EQ(want.rows.size(), 2u);
    // Swaps the separators and line ends but leaves commas inside quotes, so "pier, north" keeps
    // its comma when semicolons part the fields. A doubled quote would flip the flag twice and
    // leave it as it was.
    auto with = [](std::string text, char sep, const std::string& line_end) {
        bool quoted = false;
        std::string out;
        for (char c : text) {
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) c = sep;
            out += c == '\n' ? line_end : std::string(1, c);
        }
        return out;
    };
    // The UTF-8 byte-order mark. If it were not skipped it would become part of the first column
    // name, and net would be reported missing.
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"byte-order mark", bom + header + rows},
        {"semicolons", with(header + rows, ';', "\n")},
        {"semicolons, CR LF and a byte-order mark", bom + with(header + rows, ';', "\r\n")},
        {"tabs", with(header + rows, '\t', "\n")},
        {"tabs and a byte-order mark", bom + with(header + rows, '\t', "\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StationTable t = load_ok(c.text);
        ASSERT_EQ(t.rows.size(), want.rows.size());
        // The compared text includes the line number, so a CR LF pair must count as one line end.
        for (size_t i = 0; i < t.rows.size(); ++i) EXPECT_EQ(row_text(t.rows[i]), row_text(want.rows[i]));
    }
    // Empty fields between tabs stay fields; a blank inside one stays.
    const StationTable tabs = load_ok(with(header + rows, '\t', "\n"));
    // Row 1 is ST19NR, whose loc is empty, so two tabs stand side by side. Treating a run of tabs
    // as one separator would shift each later field to the left.
    EXPECT_EQ(tabs.rows[1].loc, "");
    EXPECT_EQ(tabs.rows[1].descrip, "north side");
}

// The rows as validate proposes them: read back, they are the rows again,
// quoted descriptions, times of day and optional columns included.
TEST(StationTable, WrittenRowsReadBackAsTheyWere) {
    // Values that a careless writer would lose: a fraction of a second, a calibration with 16
    // digits, a description that begins with a blank and holds a comma, and an empty seedsta
    // beside a filled recsta.
    const std::string more = std::string("net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,") +
                             "instype,descrip,recsta,seedsta\n"
                             "XX,ST15,00,BHZ,2023-01-01T06:30:00.25,,46.51799,7.25,1200,5,0,0,279.8293545105103,1,"
                             "STS2,\" pier, north\",ST51,\n";
    for (const std::string& text : {std::string(kSwapTable), more}) {
        const StationTable t = load_ok(text);
        const std::string written = station_table_text(t.rows);
        const StationTable back = load_ok(written);
        ASSERT_EQ(back.rows.size(), t.rows.size()) << written;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const std::string a = row_text(t.rows[i]), b = row_text(back.rows[i]);
            EXPECT_EQ(a.substr(a.find('|')), b.substr(b.find('|'))) << written;
            // From here on values are compared exactly, since row_text rounds them. The writer
            // must therefore print enough digits for a number to read back as the same double.
            EXPECT_EQ(back.rows[i].ondate, t.rows[i].ondate) << written;
            EXPECT_EQ(back.rows[i].calib, t.rows[i].calib) << written;
            EXPECT_EQ(back.rows[i].lat, t.rows[i].lat) << written;
            EXPECT_EQ(back.rows[i].staname, t.rows[i].staname) << written;
        }
    }
    // The written form is fixed whatever the input looked like: commas, plain line ends and one
    // column order. Midnight is written as a bare date, while noon keeps its time. Of the optional
    // columns only staname appears, since no row here has a recsta or seedsta.
    EXPECT_EQ(station_table_text(load_ok(kSwapTable).rows),
              "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,staname\n"
              "XX,KTV,00,BHN,2023-01-01,,46.5,7.25,1200,5,90,90,2,1,STS2,north,Ktuva hill\n"
              "XX,KTV,00,BHZ,2023-01-01,2023-06-15T12:00:00,46.5,7.25,1200,5,0,0,0.5,1,STS2,"
              "\"Vault 2, \"\"north\"\" pier\",Ktuva hill\n"
              "XX,KTV,00,BHZ,2023-06-15T12:00:00,,46.5,7.25,1200,5,0,0,0.25,0.5,CMG3,new sensor,Ktuva hill\n");
}

TEST(StationTable, RecstaRenamesARecordersStationAndSeedstaGivesItsSeedCode) {
    // The recsta column holds the name the recorder wrote, and sta the name the station should
    // have. The first ST15 row renames ST51 during January only; the second carries on the same
    // channel with no renaming.
    const StationTable t = load_ok(
        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,recsta,seedsta\n"
        "XX,ST15,00,BHZ,2023-01-01,2023-02-01,46.5,7.25,1200,5,0,0,0.5,1,STS2,v,ST51,\n"
        "XX,ST15,00,BHZ,2023-02-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v,,\n"
        "XX,ST19NR,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v,ST19NRTH,S19N\n"
        "XX,ST20NR,00,BHZ,2023-01-01,,46.5,7.25,1200,5,0,0,0.5,1,STS2,v,,\n"
        "XX,ST20NR,00,BHN,2023-01-01,,46.5,7.25,1200,5,90,90,0.5,1,STS2,v,,\n");
    struct Case {
        const char* what;
        const char* recorded;
        double time;
        const char* sta;  // the row's, "" when none renames
    };
    // renaming_row looks only at recsta, so a recording already named ST15 gets no row although
    // ST15 rows apply. The lookup must come before a name is cut to 6 characters: ST19NRTH is
    // found, but its cut form ST19NR is not.
    const Case cases[] = {
        {"mistyped name in its epoch", "ST51", utc(2023, 1, 15), "ST15"},
        {"mistyped name after its epoch", "ST51", utc(2023, 2, 1), ""},
        {"the right name is not renamed", "ST15", utc(2023, 1, 15), ""},
        {"long name, compared uncut", "ST19NRTH", utc(2023, 5, 1), "ST19NR"},
        {"long name cut as a recording's sta", "ST19NR", utc(2023, 5, 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StationRow* r = renaming_row(t, c.recorded, c.time);
        EXPECT_EQ(r ? r->sta : std::string(), c.sta);
    }
    // The SEED code is seedsta when the row gives one, otherwise sta itself.
    EXPECT_EQ(match_row(t, "ST19NR", "BHZ", utc(2023, 5, 1))->seed_station(), "S19N");
    EXPECT_EQ(match_row(t, "ST15", "BHZ", utc(2023, 5, 1))->seed_station(), "ST15");
    // ST20NR has no SEED code: told once, at its first line.
    EXPECT_EQ(seed_station_faults(t),
              std::vector<std::string>{"st.csv:5: sta \"ST20NR\" has 6 characters, more than the 5 of a SEED "
                                       "station code, and no seedsta"});
}

TEST(StationTable, RowsOfDifferentRecstaOverlapAndEachRecordingTakesItsOwn) {
    // KD23 all along; for three days its recorder wrote KD32.
    const StationTable t = load_ok(
        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,recsta\n"
        "XX,KD23,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,deployment,\n"
        "XX,KD23,10,SHZ,2026-01-09,2026-01-12,45.5,7.25,1200,2,0,0,0.8,2,L22,renamed,KD32\n");
    ASSERT_EQ(t.rows.size(), 2u);
    // These references rely on the sort by ondate, which puts the row of 1 January first; the
    // check below guards that order. The cases then compare addresses within this table.
    const StationRow &deployment = t.rows[0], &renamed = t.rows[1];
    ASSERT_EQ(renamed.recsta, "KD32");
    struct Case {
        const char* what;
        const char* recsta;  // the name the line was renamed from
        double time;
        const StationRow* row;
    };
    // A row whose recsta equals the name the line was renamed from wins while it applies. In all
    // other cases the row without a recsta is taken: for a line not renamed, for a name no row
    // mentions, and at 2026-01-12, the offdate, which is already outside the renamed row.
    const Case cases[] = {
        {"renamed line inside the recsta row's dates", "KD32", utc(2026, 1, 10), &renamed},
        {"line not renamed, same time", "", utc(2026, 1, 10), &deployment},
        {"renamed line after the recsta row's dates", "KD32", utc(2026, 1, 12), &deployment},
        {"line renamed from another name", "KD99", utc(2026, 1, 10), &deployment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match_row(t, "KD23", "SHZ", c.time, c.recsta), c.row);
    }
    // A calibrated line keeps the row of its chanid while it applies.
    EXPECT_EQ(line_row(t, "KD23", "SHZ", utc(2026, 1, 10), renamed.chanid), &renamed);
    EXPECT_EQ(line_row(t, "KD23", "SHZ", utc(2026, 1, 10), deployment.chanid), &deployment);
    // A chanid of -1 means the line has no row yet, so the choice is that of a line that was not
    // renamed.
    EXPECT_EQ(line_row(t, "KD23", "SHZ", utc(2026, 1, 10), -1), &deployment);
    // On 20 January the renamed row has ended, so its chanid no longer counts and the row that
    // does apply is taken.
    EXPECT_EQ(line_row(t, "KD23", "SHZ", utc(2026, 1, 20), renamed.chanid), &deployment);
    // One station epoch holds both channel epochs.
    const std::vector<StationEpoch> epochs = station_epochs(t);
    ASSERT_EQ(epochs.size(), 1u);
    EXPECT_EQ(epochs[0].rows.size(), 2u);
}

// Text of columns first..last (1-based, inclusive) of a line.
std::string cols(const std::string& line, size_t first, size_t last) {
    // Columns count from 1 and both ends are included: columns 2 to 4 of "abcdef" are substr(1,
    // 3), "bcd". A line that ends before the first column gives an empty text, because substr
    // would throw there, and the caller's comparison then reports the difference.
    return first <= line.size() ? line.substr(first - 1, last - first + 1) : "";
}

struct Field {
    size_t first, last;
    std::string text;
};

// Checks `line` against fields that cover it, with one blank between fields.
void expect_layout(const std::string& line, size_t width, const std::vector<Field>& fields) {
    EXPECT_EQ(line.size(), width) << line;
    size_t next = 1;
    for (const Field& f : fields) {
        // Checks the expected table rather than the line. After a field in columns 1 to 6, next is
        // 7, column 7 is the blank and the following field must begin at 8. A slip in the table
        // thus shows up as such, and no column is left out unnoticed.
        EXPECT_EQ(f.first, next == 1 ? 1 : next + 1) << "layout table gap before column " << f.first;
        if (f.first > 1) {
            EXPECT_EQ(cols(line, f.first - 1, f.first - 1), " ") << "before column " << f.first;
        }
        EXPECT_EQ(cols(line, f.first, f.last), f.text) << "columns " << f.first << "-" << f.last;
        next = f.last + 1;
    }
    // The last field must end at the line's width; otherwise columns at the end could hold
    // anything and still pass.
    EXPECT_EQ(next - 1, width);
}

// Fills with blanks on the right. The text must not be longer than n, since the unsigned
// difference would wrap round to a huge count.
std::string pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(StationTables, SiteAndSitechanColumnsAsTheCssLayoutGivesThem) {
    const StationTable table = load_ok(std::string(kSwapTable) +
                                       "KTVLON,BHZ,XX,,1.5,1,L4C,2023-02-01T08:00:00,2023-12-31T23:00:00,"
                                       "-33.25,-70.125,-12.5,0,0,0,,\r\n");
    // The load date is passed in, not taken from the clock, so that whole lines can be compared.
    // Its 17 characters fill the last field of both tables.
    const std::string lddate = "23-06-20 10:11:12";

    // Site: the swap's three rows are one station epoch.
    const std::vector<std::string> site = e2e::crlf_lines(site_text(table, lddate));
    ASSERT_EQ(site.size(), 2u);
    // Dates are year and day of the year, so 2023-01-01 is 2023001, and an epoch without an end
    // has -1. Elevation goes from metres to kilometres: 1200 becomes 1.2000.
    expect_layout(site[0], 155,
                  {{1, 6, "KTV   "}, {8, 15, " 2023001"}, {17, 24, "      -1"}, {26, 34, "  46.5000"},
                   {36, 44, "   7.2500"}, {46, 54, "   1.2000"}, {56, 105, pad("Ktuva hill", 50)},
                   {107, 110, "ss  "}, {112, 117, "-     "}, {119, 127, "   0.0000"},
                   {129, 137, "   0.0000"}, {139, 155, lddate}});
    // The station with an end: 1 February is day 32, and 31 December is day 365 with its 23:00
    // dropped. An elevation of -12.5 m gives -0.0125, and the empty station name is written as a
    // dash.
    expect_layout(site[1], 155,
                  {{1, 6, "KTVLON"}, {8, 15, " 2023032"}, {17, 24, " 2023365"}, {26, 34, " -33.2500"},
                   {36, 44, " -70.1250"}, {46, 54, "  -0.0125"}, {56, 105, pad("-", 50)},
                   {107, 110, "ss  "}, {112, 117, "-     "}, {119, 127, "   0.0000"},
                   {129, 137, "   0.0000"}, {139, 155, lddate}});

    // Sitechan: one line per row, by (sta, chan, ondate), with its chanid.
    const std::vector<std::string> sc = e2e::crlf_lines(sitechan_text(table, lddate));
    ASSERT_EQ(sc.size(), 4u);
    struct Want {
        const char *sta, *chan, *ondate, *chanid, *offdate, *edepth, *hang, *vang, *descrip;
    };
    // The swap at noon on 15 June is day 166, and as these fields hold whole days it is both the
    // offdate of chanid 2 and the ondate of chanid 3. The depth of 5 m becomes 0.0050 km. Quotes
    // in the description stand single here, since the doubling belongs to the comma-separated form
    // only.
    const Want want[] = {
        {"KTV   ", "BHN     ", " 2023001", "       1", "      -1", "   0.0050", "  90.0", "  90.0", "north"},
        {"KTV   ", "BHZ     ", " 2023001", "       2", " 2023166", "   0.0050", "   0.0", "   0.0",
         "Vault 2, \"north\" pier"},
        {"KTV   ", "BHZ     ", " 2023166", "       3", "      -1", "   0.0050", "   0.0", "   0.0", "new sensor"},
        {"KTVLON", "BHZ     ", " 2023032", "       4", " 2023365", "   0.0000", "   0.0", "   0.0", "-"},
    };
    for (size_t i = 0; i < sc.size(); ++i) {
        SCOPED_TRACE(i);
        const Want& w = want[i];
        expect_layout(sc[i], 140,
                      {{1, 6, w.sta}, {8, 15, w.chan}, {17, 24, w.ondate}, {26, 33, w.chanid},
                       {35, 42, w.offdate}, {44, 47, "n   "}, {49, 57, w.edepth}, {59, 64, w.hang},
                       {66, 71, w.vang}, {73, 122, pad(w.descrip, 50)}, {124, 140, lddate}});
    }
}

// Runs xmllint on `path` against the shared FDSN StationXML 1.2 schema.
e2e::RunResult validate(const std::string& path) {
    // The exit status is 0 only when the document is well formed and meets the schema; the reasons
    // are in err. With --nonet, xmllint fetches nothing over the network, so the schema must be
    // complete on disk.
    return e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, path});
}

TEST(StationXml, ValidatesAgainstTheSchemaWithTheTableValues) {
    // Has to come first: with no schema xmllint fails on every document, and the later check that
    // a bad one is refused would pass for the wrong reason.
    ASSERT_TRUE(e2e::exists(STATION_SCHEMA)) << "schema missing: " << STATION_SCHEMA;
    const StationTable table = load_ok(std::string(kSwapTable) +
                                       "KTV,HHZ,XX,00,0.5,1,STS2,2023-01-01,,46.5,7.25,1200,5,0,0,"
                                       "\"<hh> & z\",Ktuva hill\r\n");
    StationXmlInfo info;
    info.source = "KELDRO";
    info.created = utc(2023, 6, 20, 10, 11, 12);
    // Rates are keyed by chanid, so they belong to one epoch and not to a channel name. Only BHZ
    // after the swap and BHN get one; the older BHZ and HHZ must come out without a sample rate
    // and still be valid.
    info.rates = {{match_row(table, "KTV", "BHZ", utc(2023, 7, 1))->chanid, 100.0},
                  {match_row(table, "KTV", "BHN", utc(2023, 7, 1))->chanid, 40.0}};
    const std::string xml = stationxml_text(table, info);

    e2e::TempDir dir;
    e2e::write_file(dir / "campaign.xml", xml);
    const e2e::RunResult lint = validate(dir / "campaign.xml");
    EXPECT_EQ(lint.status, 0) << lint.err << xml;

    // The check can fail: a dip below -90 is outside the schema.
    std::string bad = xml;
    const size_t dip = bad.find("<Dip>-90</Dip>");
    // Stops here if the text is absent, as replace would throw on npos. The 14 below is the length
    // of the searched text.
    ASSERT_NE(dip, std::string::npos) << xml;
    bad.replace(dip, 14, "<Dip>-91</Dip>");
    e2e::write_file(dir / "bad.xml", bad);
    EXPECT_NE(validate(dir / "bad.xml").status, 0);

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    const pugi::xml_node root = doc.child("FDSNStationXML");
    EXPECT_STREQ(root.child_value("Created"), "2023-06-20T10:11:12Z");
    const pugi::xml_node station = root.child("Network").child("Station");
    EXPECT_STREQ(root.child("Network").attribute("code").value(), "XX");
    EXPECT_STREQ(station.attribute("code").value(), "KTV");
    EXPECT_STREQ(station.attribute("startDate").value(), "2023-01-01T00:00:00Z");
    // An open epoch has no endDate attribute at all, rather than an empty or far-off date.
    EXPECT_TRUE(station.attribute("endDate").empty());
    EXPECT_STREQ(station.child("Site").child_value("Name"), "Ktuva hill");
    // All four channel epochs share the station's place and name and overlap in time, so the swap
    // must not split the station in two.
    EXPECT_TRUE(station.next_sibling("Station").empty());

    struct Want {
        const char *code, *start, *end, *elevation, *depth, *azimuth, *dip, *rate, *value, *frequency;
    };
    // The sensitivity is counts per metre, from a calib in nanometres per count: 1e9 / 0.5 = 2e9,
    // and 1e9 / 2 = 5e8. Its frequency is 1 / calper, so 0.5 s gives 2 Hz. The dip is vang - 90:
    // 0, straight up, gives -90, and 90, level, gives 0. An empty text stands for an absent
    // element or attribute, which pugixml reads as "".
    const Want want[] = {
        // The sensor's elevation: 5 m below the ground's 1200 m.
        {"BHN", "2023-01-01T00:00:00Z", "", "1195", "5", "90", "0", "40", "500000000", "1"},
        {"BHZ", "2023-01-01T00:00:00Z", "2023-06-15T12:00:00Z", "1195", "5", "0", "-90", "", "2000000000", "1"},
        {"BHZ", "2023-06-15T12:00:00Z", "", "1195", "5", "0", "-90", "100", "4000000000", "2"},
        {"HHZ", "2023-01-01T00:00:00Z", "", "1195", "5", "0", "-90", "", "2000000000", "1"},
    };
    size_t i = 0;
    for (pugi::xml_node ch = station.child("Channel"); ch; ch = ch.next_sibling("Channel"), ++i) {
        SCOPED_TRACE(i);
        // Ends the test before an extra channel reads past the expected rows. Too few channels are
        // caught by the count after the loop.
        ASSERT_LT(i, std::size(want));
        const Want& w = want[i];
        EXPECT_STREQ(ch.attribute("code").value(), w.code);
        EXPECT_STREQ(ch.attribute("locationCode").value(), "00");
        EXPECT_STREQ(ch.attribute("startDate").value(), w.start);
        EXPECT_STREQ(ch.attribute("endDate").value(), w.end);
        EXPECT_STREQ(ch.child_value("Latitude"), "46.5");
        EXPECT_STREQ(ch.child_value("Longitude"), "7.25");
        EXPECT_STREQ(ch.child_value("Elevation"), w.elevation);
        EXPECT_STREQ(ch.child_value("Depth"), w.depth);
        EXPECT_STREQ(ch.child_value("Azimuth"), w.azimuth);
        EXPECT_STREQ(ch.child_value("Dip"), w.dip);
        EXPECT_STREQ(ch.child_value("SampleRate"), w.rate);
        const pugi::xml_node s = ch.child("Response").child("InstrumentSensitivity");
        // Compared as numbers, so 500000000 and 5e+08 are both accepted.
        EXPECT_EQ(std::strtod(s.child_value("Value"), nullptr), std::strtod(w.value, nullptr));
        EXPECT_EQ(std::strtod(s.child_value("Frequency"), nullptr), std::strtod(w.frequency, nullptr));
        EXPECT_STREQ(s.child("InputUnits").child_value("Name"), "M");
        EXPECT_STREQ(s.child("OutputUnits").child_value("Name"), "COUNTS");
        // One stage, whose gain is the sensitivity at its frequency.
        const pugi::xml_node stage = ch.child("Response").child("Stage");
        EXPECT_STREQ(stage.attribute("number").value(), "1");
        EXPECT_TRUE(stage.next_sibling("Stage").empty());
        EXPECT_STREQ(stage.child("StageGain").child_value("Value"), s.child_value("Value"));
        EXPECT_STREQ(stage.child("StageGain").child_value("Frequency"), s.child_value("Frequency"));
    }
    EXPECT_EQ(i, std::size(want));
    // The parser undoes the escaping, so the text must be as it was in the table. Written
    // unescaped, the angle brackets and ampersand would have broken the document.
    EXPECT_STREQ(station.find_child_by_attribute("Channel", "code", "HHZ").child_value("Description"),
                 "<hh> & z");
}

TEST(StationXml, StationIsCodedAsMiniSeedNamesIt) {
    const StationTable table = load_ok(
        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,seedsta,seedchan\n"
        "XX,ST19NR,00,SHZ,2023-01-01,,46.5,7.25,300,100,0,0,0.35,1,L4C,borehole,S19N,EHZ\n"
        "XX,KTV,00,SHZ,2023-01-01,,46.6,7.25,1200,0,0,0,0.5,1,L4C,vault,,\n");
    // No sample rates are given at all, and the document must validate nonetheless.
    const std::string xml = stationxml_text(table, StationXmlInfo{"KELDRO", 0, {}, {}});
    e2e::TempDir dir;
    e2e::write_file(dir / "campaign.xml", xml);
    const e2e::RunResult lint = validate(dir / "campaign.xml");
    EXPECT_EQ(lint.status, 0) << lint.err << xml;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    const pugi::xml_node net = doc.child("FDSNStationXML").child("Network");
    const pugi::xml_node s19n = net.find_child_by_attribute("Station", "code", "S19N");
    ASSERT_FALSE(s19n.empty()) << xml;
    // The station keeps the elevation of the ground, 300 m; only the channel's is lowered by the
    // depth of its sensor.
    EXPECT_STREQ(s19n.child_value("Elevation"), "300");
    EXPECT_STREQ(s19n.child("Channel").attribute("code").value(), "EHZ");
    // A borehole sensor 100 m below the ground.
    EXPECT_STREQ(s19n.child("Channel").child_value("Elevation"), "200");
    // With seedsta and seedchan left empty, the station goes by its own sta.
    EXPECT_FALSE(net.find_child_by_attribute("Station", "code", "KTV").empty()) << xml;
}

}  // namespace
