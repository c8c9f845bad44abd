// End-to-end runs of keldro: the outcomes of a run, the wfdisc lines of a
// multi-group recording worked out from the layout, appending, and Linux
// paths on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using e2e::keldro;

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;


const std::string kTitle = "\nProgram for convert seismic data file\n";

// A wfdisc line with the given values and the null values everywhere else,
// in the line format of the CSS 3.0 wfdisc relation, then CR LF.
std::string css_line(const char* sta, const char* chan, double time, long jdate, double endtime,
                     long nsamp, double smprate, const char* datatype, const char* dfile,
                     long foff) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "%-6.6s %-8.8s %17.5lf %8ld %8ld %8ld %17.5lf %8ld %11.7f %16.6f %16.6f %-6.6s "
                  "%c %-2.2s %c "
                  "%-64.64s %-32.32s %10ld %8ld %-17.17s\r\n",
                  sta, chan, time, -1L, -1L, jdate, endtime, nsamp, smprate, 0.0, -1.0, "-", '-',
                  datatype, '-', ".", dfile, foff, -1L, "-");
    return buf;
}

// The data pass's messages: three for each converted channel.
std::string data_messages(const std::string& infile, int channels) {
    std::string s;
    for (int i = 0; i < channels; ++i)
        s += "Open data-file: " + infile + " ... Ok\nCreate data-file: " + infile + ".\n";
    return s;
}

std::string canonical(const std::string& path) {
    return fs::canonical(path).string();
}

std::string backslashed(const std::string& path) {
    std::string s;
    for (char c : path) s += c == '/' ? '\\' : c;
    return s;
}

uint16_t u16_at(const std::vector<uint8_t>& b, int64_t off) {
    return static_cast<uint16_t>(b.at(static_cast<size_t>(off)) | b.at(static_cast<size_t>(off) + 1)
                                                                      << 8);
}



TEST(KeldroRun, OutcomesWithoutConversion) {
    e2e::TempDir tmp;
    const std::string t = canonical(tmp.path());
    e2e::write_file(tmp / "rec.rvd", ruvagen::build(e2e::three_channel_desc()));
    fs::create_directory(tmp / "out");
    e2e::write_file(tmp / "out/rec.wfdisk", std::string("old line\r\n"));
    e2e::write_file(tmp / "out/rec.Z", std::string("\x01\x02\x03\x04", 4));

    const std::string usage =
        "\nProgram for convert seismic data file\nfrom ruva-format to CSS V3.0 format\n "
        "Usage:\tKELDRO RUVA_dir "
        "[WFD_dir] [/t:datatype] \n Sample: KELDRO d:\\RUVAdir\\g55j88.rvd h:\\work\\KTV /t:i4\n "
        "where\t "
        "d:\\WFD_dir\\ - directory for output\n \t \nPress Enter";
    const std::string opened = kTitle + "Open inputfile rec.rvd... Ok\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{}, usage, 0},
        {{"rec.rvd", "out", "/t:i4", "x"},
         kTitle + "\n Too many parameters in command string!",
         251},
        {{"a", "b", "c", "d", "e"}, kTitle + "\n Too many parameters in command string!", 251},
        {{"rec.rvd", "out", "/t"}, kTitle + "\nError in command string!", 251},
        {{"rec.rvd", "/tf4", "out"}, kTitle + "\nError in command string!", 251},
        // Output type names other than the four are refused before anything is opened.
        {{"rec.rvd", "/t:I2"}, kTitle + "\nUnknown data type \"I2\": use i2, i4, f4 or f8", 251},
        {{"rec.rvd", "out", "/t:"}, kTitle + "\nUnknown data type \"\": use i2, i4, f4 or f8", 251},
        {{"rec.rvd", "/T:i8", "out"},
         kTitle + "\nUnknown data type \"i8\": use i2, i4, f4 or f8",
         251},
        {{"missing.rvd", "out"},
         kTitle + "Open inputfile missing.rvd... FILE missing.rvd OPEN ERROR !",
         2},
        {{"D:\\rec.rvd"},
         kTitle + "Open inputfile D:\\rec.rvd... FILE D:\\rec.rvd OPEN ERROR !",
         2},
        {{"out", "out"}, kTitle + "Open inputfile out... FILE out OPEN ERROR !", 2},
        // The header pass cannot open the wfdisc file.
        {{"rec.rvd", "nodir"},
         opened + "Open wfd-file: " + t + "/nodir/rec.wfdisk ...  ERROR\nCannot open " + t +
             "/nodir/rec.wfdisk: No such file or directory\n",
         1},
        // A folder named like a drive is a folder of that name.
        {{"rec.rvd", "h:\\work"},
         opened + "Open wfd-file: " + t + "/h:\\work/rec.wfdisk ...  ERROR\nCannot open " + t +
             "/h:\\work/rec.wfdisk: No such file or directory\n",
         1},
    };
    const Files before = e2e::snapshot(tmp.path());
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        const e2e::RunResult r = keldro(c.args, tmp.path());
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp.path())), "") << shown;
    }
}

// Groups of 3 and 1 channels at 40 Hz with a skipped group between them; the
// stream lists its channels in another order and carries channel 3 (of the
// skipped group) and channel 7 (of no group).
TEST(KeldroRun, MultiGroupRecordingWrittenAndAppended) {
    ruvagen::RecordingDesc desc;
    desc.station = "OBS1";
    desc.groups = {{40, {0, 1, 2}}, {40, {3, 6}}, {40, {5}}};
    desc.stream = {5, 3, 0, 1, 7, 2};
    desc.names = {"SHZ", "SHN", "SHE", "C3", "C4", "BHZ"};
    desc.rec_len = 5;
    // 2004-02-29 23:50, seconds 10 + 500 (the ms field counts as seconds).
    desc.year = 2004;
    desc.month = 2;
    desc.day = 29;
    desc.hour = 23;
    desc.minute = 50;
    desc.second = 10;
    desc.ms = 500;
    desc.blocks = 3;
    // Later headers hold other dates: the times come from the first alone.
    desc.later = ruvagen::LaterDates::shifted;

    // By hand: a run is 5 s x 40 Hz = 200 samples, 400 bytes; a block is
    // 256 + 4 runs = 1856 bytes. The walk's block step is 256 + 400 x 6
    // stream channels = 2656, which still gives 3 blocks for 4608 + 3 x 1856
    // bytes (the next header would be at 4608 + 3 x 2656 >= 10176).
    const std::vector<uint8_t> rec = ruvagen::build(desc);
    ASSERT_EQ(rec.size(), 10176u);

    e2e::TempDir tmp;
    const std::string t = canonical(tmp.path());
    e2e::write_file(tmp / "rec.rvd", rec);
    fs::create_directory(tmp / "out");

    // 2004-02-29 is day 12477 after 1970-01-01 (34 years with 8 leap days,
    // then 31 + 28 days): 1078012800; plus 23:58:30 = 86310 s.
    const double time = 1078099110.0;
    const long jdate = 2004060;
    const long nsamp = 600;                // 3 blocks x 200
    const double endtime = time + 14.975;  // the last sample: (600 - 1) / 40 s later
    const char* names[] = {"SHZ", "SHN", "SHE", "BHZ"};
    auto lines = [&](long foff) {
        std::string s;
        for (const char* n : names)
            s += css_line("OBS1", n, time, jdate, endtime, nsamp, 40.0, "i2",
                          ("rec." + std::string(n)).c_str(), foff);
        return s;
    };

    // The first line in full.
    ASSERT_EQ(
        lines(0).substr(0, 285),
        "OBS1   SHZ       1078099110.00000       -1       -1  2004060  1078099124.97500      600  4"
        "0.0000000         0.000000        -1.000000 -      - i2 - .                               "
        "                                 rec.SHZ                                   0       -1 -   "
        "             \r\n");

    // Samples by offset: channel position p of block b at 4608 + b x 1856 +
    // 256 + p x 400; "i2" writes u - 32767 in 16 bits.
    Files expected;
    for (int p = 0; p < 4; ++p) {
        std::string& f = expected[std::string("out/rec.") + names[p]];
        for (int64_t b = 0; b < 3; ++b)
            for (int64_t i = 0; i < 200; ++i) {
                const uint16_t v = static_cast<uint16_t>(
                    u16_at(rec, 4608 + b * 1856 + 256 + p * 400 + 2 * i) + 32769u);
                f += static_cast<char>(v & 0xFF);
                f += static_cast<char>(v >> 8);
            }
    }
    const Files samples = expected;
    expected["out/rec.wfdisk"] = lines(0);
    expected["rec.rvd"] = std::string(rec.begin(), rec.end());

    const std::string out =
        kTitle + "Open inputfile rec.rvd... Ok\nOpen wfd-file: " + t +
        "/out/rec.wfdisk ... Ok\nCreate WFDisc file.\n"
        "Warning: stream channels 3 7 are in no selected group and are not converted\n" +
        data_messages("rec.rvd", 4) + "\nProgram completed sucsessful";

    e2e::RunResult r = keldro({"rec.rvd", "out", "/t:i2"}, tmp.path());
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::read_file(tmp / "out/rec.wfdisk"), lines(0));
    EXPECT_EQ(e2e::folder_changes(expected, e2e::snapshot(tmp.path())), "");

    // A second run appends a second set of lines whose foff is each sample
    // file's size before the run (600 samples of 2 bytes), and a second copy
    // of the samples.
    r = keldro({"rec.rvd", "out", "/t:i2"}, tmp.path());
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 0);
    for (const auto& [name, bytes] : samples) expected[name] = bytes + bytes;
    expected["out/rec.wfdisk"] = lines(0) + lines(1200);
    EXPECT_EQ(e2e::read_file(tmp / "out/rec.wfdisk"), lines(0) + lines(1200));
    EXPECT_EQ(e2e::folder_changes(expected, e2e::snapshot(tmp.path())), "");
}

// Arguments in Linux and in backslash form; the wfdisc file lands where the
// composed name points, the console shows it as a Linux path and the input
// as typed.
TEST(KeldroRun, LinuxPathsOnTheCommandLine) {
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();  // channels SHZ SHN SHE BHZ at 100 Hz
    desc.blocks = 2;
    const std::vector<uint8_t> rec = ruvagen::build(desc);

    struct Case {
        std::vector<std::string> args;  // "@" stands for the temporary folder
        std::string cwd;                // below the temporary folder
        std::string where;              // folder of the output files, below it
        std::string shown;              // the wfdisc file on the console
        std::string type;
    };
    const Case cases[] = {
        {{"@/data/rec.rvd", "@/out"}, "", "out", "@/out/rec.wfdisk", "i4"},
        {{"data/rec.rvd", "out"}, "", "out", "@/out/rec.wfdisk", "i4"},
        {{"data/rec.rvd"}, "", "data", "data/rec.wfdisk", "i4"},
        {{"data/rec.rvd", "/t:f4"}, "", "data", "data/rec.wfdisk", "f4"},
        // Names with a colon or a backslash name those folders, byte for byte.
        {{"rec.rvd", "C:", "/T:f8"}, "data", "data/C:", "@/data/C:/rec.wfdisk", "f8"},
        {{"../data/rec.rvd", "out"}, "a\\b", "a\\b/out", "@/a\\b/out/rec.wfdisk", "i4"},
        {{"data/rec.rvd", "/t:i2", "out/"}, "", "out", "@/out//rec.wfdisk", "i2"},
        {{"./data/rec.rvd", "./out"}, "", "out", "@/./out/rec.wfdisk", "i4"},
        {{"rec.rvd", "../out"}, "data", "out", "@/data/../out/rec.wfdisk", "i4"},
    };
    const char* names[] = {"SHZ", "SHN", "SHE", "BHZ"};
    for (const Case& c : cases) {
        e2e::TempDir tmp;
        const std::string t = canonical(tmp.path());
        auto fill = [&t](std::string s, bool backslash) {
            for (size_t at; (at = s.find('@')) != std::string::npos;)
                s.replace(at, 1, backslash ? backslashed(t).substr(1) : t);
            return s;
        };
        for (const char* d : {"/data", "/out", "/data/C:", "/a\\b", "/a\\b/out"}) fs::create_directory(t + d);
        e2e::write_file(t + "/data/rec.rvd", rec);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(fill(a, a.find('\\') != std::string::npos));
        const std::string shown = args.empty() ? "" : args[0];

        const e2e::RunResult r = keldro(args, c.cwd.empty() ? t : t + "/" + c.cwd);
        EXPECT_EQ(r.out, kTitle + "Open inputfile " + args[0] + "... Ok\nOpen wfd-file: " +
                             fill(c.shown, false) + " ... Ok\nCreate WFDisc file.\n" +
                             data_messages("rec.rvd", 4) + "\nProgram completed sucsessful")
            << shown;
        EXPECT_EQ(r.status, 0) << shown;

        // 2026-03-01 12:00:00; 2 blocks of 2 s at 100 Hz.
        const size_t width = c.type == "i2" ? 2 : c.type == "f8" ? 8 : 4;
        std::string wfd;
        Files files = e2e::snapshot(t);
        for (const char* n : names) {
            const std::string dfile = std::string("rec.") + n;
            wfd += css_line("KTV", n, 1772366400.0, 2026060, 1772366403.99, 400, 100.0,
                            c.type.c_str(), dfile.c_str(), 0);
            EXPECT_EQ(files[c.where + "/" + dfile].size(), 400 * width) << shown << " " << n;
            files.erase(c.where + "/" + dfile);
        }
        EXPECT_EQ(files[c.where + "/rec.wfdisk"], wfd) << shown;
        files.erase(c.where + "/rec.wfdisk");
        files.erase("data/rec.rvd");
        EXPECT_TRUE(files.empty()) << shown << ": " << (files.empty() ? "" : files.begin()->first);
    }
}

}  // namespace
