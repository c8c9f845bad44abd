// ruvainfo: the facts it prints for a recording, in text and JSON, their
// agreement with what keldro then writes, refusals, and keldro's --help and
// --version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using e2e::keldro;

namespace fs = std::filesystem;
using nlohmann::json;

e2e::RunResult run_in(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& cwd) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::RunOptions opt;
    opt.cwd = cwd;
    return e2e::run(argv, opt);
}

e2e::RunResult ruvainfo(const std::vector<std::string>& args, const std::string& cwd) {
    return run_in(RUVAINFO_EXE, args, cwd);
}


// The fields of one wfdisc line that describe a channel's samples.
struct WfdLine {
    std::string chan, dfile, datatype;
    double time, endtime, smprate;
    long nsamp, foff;
};

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Cuts the wfdisc file into lines and their fields by column.
std::vector<WfdLine> wfdisc_lines(const std::string& text) {
    std::vector<WfdLine> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos);
        if (end == std::string::npos) break;
        std::string l = text.substr(at, end - at);
        EXPECT_EQ(l.size(), 283u);
        if (l.size() != 283) break;
        auto col = [&l](size_t from, size_t to) {
            return trimmed(l.substr(from - 1, to - from + 1));
        };
        lines.push_back({col(8, 15), col(214, 245), col(144, 145), std::stod(col(17, 33)),
                         std::stod(col(62, 78)), std::stod(col(89, 99)), std::stol(col(80, 87)),
                         std::stol(col(247, 256))});
        at = end + 2;
    }
    return lines;
}

std::string epoch5(double t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.5f", t);
    return buf;
}

// Station ABC; group 0 at 20 Hz lists channels 2 then 0, group 1 (40 Hz,
// channel 5) is not selected, group 2 at 20 Hz carries channel 1; blocks of
// 3 s; the first header says 1999-12-31 23:59:50 with i_ms 5, which counts
// as 5 more seconds; iFile_size 3600; 4 blocks.
ruvagen::RecordingDesc facts_desc() {
    ruvagen::RecordingDesc s;
    s.station = "ABC";
    s.groups = {{20, {2, 0}}, {40, {5}}, {20, {1}}};
    s.stream = {0, 1, 2};
    s.names = {"Z", "N", "E"};
    s.rec_len = 3;
    s.file_size = 3600;
    s.year = 1999, s.month = 12, s.day = 31, s.hour = 23, s.minute = 59, s.second = 50, s.ms = 5;
    s.blocks = 4;
    return s;
}

TEST(Ruvainfo, TextOutputOfTheSampleRecording) {
    e2e::TempDir tmp;
    e2e::write_file(tmp / "rec.rvd", ruvagen::build(ruvagen::sample_preset()));
    const auto before = e2e::snapshot(tmp.path());

    // 4 channels x 2 s x 100 Hz x 2 bytes of runs behind a 256-byte header:
    // blocks of 1856 bytes, 30 of them behind the first 4608 bytes.
    // 2026-03-01 12:00:00 is 20513 days after 1970-01-01; day 60 of 2026.
    const std::string expected =
        "Recording:    rec.rvd, 60288 bytes\n"
        "Station:      KTV\n"
        "Start:        2026-03-01 12:00:00 (epoch 1772366400.00000), jdate 2026060\n"
        "iRec_len:     2 seconds per block\n"
        "Time limit:   0 seconds, from sysprm.Tlim (str[1].iFile_size is 0); it does not end the "
        "walk\n"
        "Groups:       N_grp 3\n"
        "  grp[0]      100 Hz, channels 0 SHZ, 1 SHN, 2 SHE: selected\n"
        "  grp[1]      100 Hz, channels 3 BHZ: selected\n"
        "  grp[2]      50 Hz, channels 4 C4, 5 C5: not selected, channels 4, 5 are not in the "
        "stream\n"
        "Stream:       str[1], channels 0 SHZ, 1 SHN, 2 SHE, 3 BHZ\n"
        "Converted:    4 channels in walk order, as \"keldro rec.rvd\" writes them\n"
        "   pos chan    group  rate Hz     nsamp  last sample       sample file\n"
        "     0 SHZ     grp[0]     100      6000  1772366459.99000  rec.SHZ\n"
        "     1 SHN     grp[0]     100      6000  1772366459.99000  rec.SHN\n"
        "     2 SHE     grp[0]     100      6000  1772366459.99000  rec.SHE\n"
        "     3 BHZ     grp[1]     100      6000  1772366459.99000  rec.BHZ\n"
        "Wfdisc file:  rec.wfdisk\n"
        "Blocks:       30, each 1856 bytes\n"
        "Duration:     60 seconds\n"
        "End:          2026-03-01 12:01:00 (epoch 1772366460.00000), the end of the last block\n"
        "Warnings:     none\n";
    e2e::RunResult r = ruvainfo({"rec.rvd"}, tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(e2e::snapshot(tmp.path()), before) << "ruvainfo wrote something";
}

TEST(Ruvainfo, JsonFieldByField) {
    e2e::TempDir tmp;
    e2e::write_file(tmp / "in.rvd", ruvagen::build(facts_desc()));
    e2e::RunResult r = ruvainfo({"--json", tmp / "in.rvd"}, "");
    ASSERT_EQ(r.status, 0) << r.out;
    json j = json::parse(r.out);

    const double start = 946684800.0 - 5;  // 1999-12-31 23:59:55
    EXPECT_EQ(j["recording"], tmp / "in.rvd");
    // Runs of 3 s x 20 Hz x 2 bytes; the walk advances by 256 + 120 x 3.
    EXPECT_EQ(j["file_size"], 4608 + 4 * 616);
    EXPECT_EQ(j["station"], "ABC");
    EXPECT_EQ(j["start"]["epoch"], start);
    EXPECT_EQ(j["start"]["calendar"], "1999-12-31 23:59:55");
    EXPECT_EQ(j["start"]["jdate"], 1999365);
    EXPECT_EQ(
        j["start"]["first_block_header"],
        json::parse(R"({"i_y":1999,"i_mo":12,"i_d":31,"i_h":23,"i_mi":59,"i_s":50,"i_ms":5})"));
    EXPECT_EQ(j["iRec_len"], 3);
    EXPECT_EQ(j["time_limit"],
              json::parse(R"({"seconds":3600,"from":"str[1].iFile_size","ends_walk":false})"));
    EXPECT_EQ(j["N_grp"], 3);
    EXPECT_EQ(j["groups"], json::parse(R"([
        {"index":0,"rate":20,"N_ch":2,"channels":[{"number":2,"name":"E"},{"number":0,"name":"Z"}],
         "selected":true,"not_in_stream":[]},
        {"index":1,"rate":40,"N_ch":1,"channels":[{"number":5,"name":"C5"}],"selected":false,"not_in_stream":[5]},
        {"index":2,"rate":20,"N_ch":1,"channels":[{"number":1,"name":"N"}],"selected":true,"not_in_stream":[]}
    ])"));
    EXPECT_EQ(j["stream"],
              json::parse(
                  R"([{"number":0,"name":"Z"},{"number":1,"name":"N"},{"number":2,"name":"E"}])"));

    // Walk order: group 0 as listed (E, Z), then group 2 (N); 4 blocks of 3 s
    // at 20 Hz are 240 samples, the last one 239 / 20 s after the start.
    const char* names[] = {"E", "Z", "N"};
    const int numbers[] = {2, 0, 1}, groups[] = {0, 0, 2};
    ASSERT_EQ(j["channels"].size(), 3u);
    for (int p = 0; p < 3; ++p) {
        const json& c = j["channels"][static_cast<size_t>(p)];
        SCOPED_TRACE(names[p]);
        EXPECT_EQ(c["position"], p);
        EXPECT_EQ(c["number"], numbers[p]);
        EXPECT_EQ(c["name"], names[p]);
        EXPECT_EQ(c["group"], groups[p]);
        EXPECT_EQ(c["rate"], 20.0);
        EXPECT_EQ(c["nsamp"], 240);
        EXPECT_DOUBLE_EQ(c["endtime"].get<double>(), start + 11.95);
        EXPECT_EQ(c["dfile"], std::string("in.") + names[p]);
        EXPECT_EQ(c["sample_file"], tmp / "in." + names[p]);
    }
    EXPECT_EQ(j["wfdisc_file"], tmp / "in.wfdisk");
    EXPECT_EQ(j["block_length"], 616);
    EXPECT_EQ(j["blocks"], 4);
    EXPECT_EQ(j["data_blocks"], 4);
    EXPECT_EQ(j["duration"], 12.0);
    EXPECT_EQ(j["end"], json::parse(R"({"epoch":946684807.0,"calendar":"2000-01-01 00:00:07"})"));
    EXPECT_EQ(j["warnings"], json::array());
}

// What ruvainfo says keldro writes is what keldro writes: the same channels
// in the same order, nsamp = blocks x iRec_len x rate, the same times, and
// sample files of nsamp samples where ruvainfo names them.
TEST(Ruvainfo, AgreesWithKeldrosWfdiscLines) {
    ruvagen::RecordingDesc cut = ruvagen::sample_preset();
    cut.cut = 700;
    ruvagen::RecordingDesc one_block = facts_desc();
    one_block.blocks = 1;
    one_block.cut = 300;  // ends inside its only block
    const struct {
        const char* what;
        ruvagen::RecordingDesc desc;
    } cases[] = {{"sample", ruvagen::sample_preset()},
                 {"last block cut short", cut},
                 {"walk order differs from numbers", facts_desc()},
                 {"ends inside the first block", one_block}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        e2e::write_file(tmp / "rec.rvd", ruvagen::build(c.desc));
        e2e::RunResult info = ruvainfo({"rec.rvd", "--json"}, tmp.path());
        ASSERT_EQ(info.status, 0) << info.out;
        json j = json::parse(info.out);
        e2e::RunResult conv = keldro({"rec.rvd"}, tmp.path());
        ASSERT_EQ(conv.status, 0) << conv.out;

        EXPECT_EQ(j["wfdisc_file"], "rec.wfdisk");
        std::vector<WfdLine> lines = wfdisc_lines(e2e::read_file(tmp / "rec.wfdisk"));
        ASSERT_EQ(lines.size(), j["channels"].size());
        const double blocks = j["blocks"], rec_len = j["iRec_len"], end = j["end"]["epoch"];
        EXPECT_EQ(j["data_blocks"], j["blocks"]);
        for (size_t i = 0; i < lines.size(); ++i) {
            const json& ch = j["channels"][i];
            const WfdLine& l = lines[i];
            EXPECT_EQ(l.chan, ch["name"]);
            EXPECT_EQ(l.dfile, ch["dfile"]);
            EXPECT_EQ(l.smprate, ch["rate"].get<double>());
            EXPECT_EQ(l.nsamp, ch["nsamp"].get<long>());
            EXPECT_EQ(static_cast<double>(l.nsamp), blocks * rec_len * l.smprate);
            EXPECT_EQ(epoch5(l.time), epoch5(j["start"]["epoch"]));
            EXPECT_EQ(epoch5(l.endtime), epoch5(ch["endtime"]));
            EXPECT_EQ(epoch5(l.endtime), epoch5(end - 1 / l.smprate));
            EXPECT_EQ(e2e::read_file(tmp / ch["sample_file"].get<std::string>()).size(),
                      static_cast<size_t>(l.nsamp) * 4);
        }
    }
}

// The unsettled cases get their warnings; the two that keldro prints too
// read the same in both.
TEST(Ruvainfo, WarningsForUnsettledRecordings) {
    auto base = [] {
        ruvagen::RecordingDesc s;
        s.groups = {{50, {0, 1}}};
        s.stream = {0, 1};
        s.blocks = 3;
        return s;
    };
    // 2 s x 50 Hz x 2 bytes per run: blocks of 256 + 2 x 200 = 656 bytes.
    ruvagen::RecordingDesc cut = base();
    cut.cut = 10;
    ruvagen::RecordingDesc extra_channel = base();
    extra_channel.stream = {0, 1, 7};
    ruvagen::RecordingDesc rates = base();
    rates.groups = {{50, {0}}, {25, {1}}};
    ruvagen::RecordingDesc tlim = base();
    tlim.tlim = -4;  // the wfdisc walk stops when the blocks span 4 s
    const std::string layout = "the block end advances by ";
    const struct {
        const char* what;
        ruvagen::RecordingDesc desc;
        std::vector<std::string> warnings;
        std::vector<std::string> keldro_too;
    } cases[] = {
        {"whole blocks", base(), {}, {}},
        {"cut short",
         cut,
         {"file size 6566 bytes is not 4608 + a whole number of 656-byte blocks (2 blocks and 646 "
          "bytes)",
          "block 3 of 3 is short by 10 bytes: they are converted as zero words"},
         {"block 3 of 3 is short by 10 bytes: they are converted as zero words"}},
        // The walk takes the stream's 3 channels for the block length.
        {"stream channel outside the groups",
         extra_channel,
         {"stream channels 7 are in no selected group and are not converted",
          "the block end advances by 856 bytes, but a block's header and runs take 656: the "
          "blocks' layout is not "
          "settled, and the sample files may not hold the samples the wfdisc lines describe",
          "file size 6576 bytes is not 4608 + a whole number of 856-byte blocks (2 blocks and 256 "
          "bytes)"},
         {"stream channels 7 are in no selected group and are not converted"}},
        // Runs of 200 and 100 bytes; the block end advances by the last
        // group's run times the stream's 2 channels. The fourth block's
        // runs would lie wholly beyond the end of the file: the walk ends
        // after three blocks, all of whose runs the file holds.
        {"different rates",
         rates,
         {"selected groups have different rates (grp[0] 50 Hz, grp[1] 25 Hz)",
          "the block end advances by 456 bytes, but a block's header and runs take 556: the "
          "blocks' layout is not "
          "settled, and the sample files may not hold the samples the wfdisc lines describe",
          "file size 6276 bytes is not 4608 + a whole number of 456-byte blocks (3 blocks and 300 "
          "bytes)"},
         {}},
        {"negative time limit",
         tlim,
         {"the time limit ends the wfdisc lines after 2 blocks, but the sample files get all 3: "
          "they hold more "
          "samples than nsamp"},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        e2e::write_file(tmp / "rec.rvd", ruvagen::build(c.desc));
        e2e::RunResult r = ruvainfo({"--json", "rec.rvd"}, tmp.path());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(json::parse(r.out)["warnings"], json(c.warnings));
        r = ruvainfo({"rec.rvd"}, tmp.path());
        for (const std::string& w : c.warnings)
            EXPECT_NE(r.out.find("\nWarning:      " + w + "\n"), std::string::npos);
        if (c.warnings.empty()) {
            EXPECT_NE(r.out.find("\nWarnings:     none\n"), std::string::npos);
        }

        e2e::RunResult k = keldro({"rec.rvd"}, tmp.path());
        EXPECT_EQ(k.status, 0) << k.out;
        for (const std::string& w : c.keldro_too) {
            EXPECT_NE(k.out.find("Warning: " + w + "\n"), std::string::npos) << k.out;
        }
    }
}

// A recording keldro refuses gets keldro's message and status from ruvainfo,
// and an input that cannot be opened gets a message and status 2.
TEST(Ruvainfo, RefusalsAndInputErrors) {
    ruvagen::RecordingDesc no_len = ruvagen::sample_preset();
    no_len.rec_len = 0;
    ruvagen::RecordingDesc bad_name = ruvagen::sample_preset();
    bad_name.names[1] = "S/N";
    const std::string long_name =
        "abcdefghijklmnopqrstuvwxyz0123456.rvd";  // dfile of 37 characters
    const struct {
        const char* what;
        ruvagen::RecordingDesc desc;
        std::string file;
        std::string message;
    } cases[] = {
        {"iRec_len 0", no_len, "rec.rvd", "Bad recording: str[1].iRec_len = 0 (at least 1)\n"},
        {"channel name with a slash", bad_name, "rec.rvd",
         "Bad recording: prm[1].name = \"S/N\" (a file name extension: not empty, \".\", \"..\", "
         "\"wfdisk\" or ending in \".wfdisk\", no "
         "blank, control character, '/', '\\' or ':')\n"},
        {"dfile too long", ruvagen::sample_preset(), long_name,
         "Bad recording: dfile = \"abcdefghijklmnopqrstuvwxyz0123456.SHZ\" is 37 characters (at "
         "most 32)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        e2e::write_file(tmp / c.file, ruvagen::build(c.desc));
        const auto before = e2e::snapshot(tmp.path());
        e2e::RunResult info = ruvainfo({c.file}, tmp.path());
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.out, c.message);
        // With --json the refusal is a JSON object too.
        e2e::RunResult json_run = ruvainfo({"--json", c.file}, tmp.path());
        EXPECT_EQ(json_run.status, 1);
        const std::string error = c.message.substr(0, c.message.size() - 1);
        EXPECT_EQ(json::parse(json_run.out), json({{"recording", c.file}, {"error", error}, {"status", 1}}));
        EXPECT_EQ(json_run.err, "ruvainfo: " + c.message);
        e2e::RunResult conv = keldro({c.file}, tmp.path());
        EXPECT_EQ(conv.status, 1);
        EXPECT_EQ(conv.out, "\nProgram for convert seismic data file\nOpen inputfile " + c.file +
                                "... Ok\n" + c.message);
        EXPECT_EQ(e2e::snapshot(tmp.path()), before);
    }

    e2e::TempDir tmp;
    // A recording named like one of its sample files: keldro refuses to
    // write into it, and ruvainfo warns.
    ruvagen::RecordingDesc own_name;
    own_name.groups = {{50, {0, 1}}};
    own_name.stream = {0, 1};
    e2e::write_file(tmp / "rec.C1", ruvagen::build(own_name));
    e2e::RunResult w = ruvainfo({"--json", "rec.C1"}, tmp.path());
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(json::parse(w.out)["warnings"],
              json({"without an output directory keldro would write rec.C1, which is the recording "
                    "itself, and refuses: give an output directory"}));
    w = keldro({"rec.C1"}, tmp.path());
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.out.find("\nCannot write rec.C1: it is the input file\n"), std::string::npos)
        << w.out;
    fs::remove(tmp / "rec.C1");

    e2e::RunResult r = ruvainfo({"missing.rvd"}, tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Cannot open missing.rvd: No such file or directory\n");
    // A folder is searched for recordings; this one holds none.
    r = ruvainfo({tmp.path()}, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Recording:    " + tmp.path() + "\nno recordings found under " + tmp.path() + "\n");
}

TEST(Ruvainfo, CommandLine) {
    e2e::TempDir tmp;
    e2e::write_file(tmp / "rec.rvd", ruvagen::build(ruvagen::sample_preset()));
    const std::vector<std::vector<std::string>> usage_errors = {
        {}, {"--jsn", "rec.rvd"}, {"--json"}};
    for (const auto& args : usage_errors) {
        e2e::RunResult r = ruvainfo(args, tmp.path());
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
    EXPECT_EQ(ruvainfo({"--version"}, tmp.path()).out, "ruvainfo " KELDRO_VERSION "\n");
    EXPECT_EQ(ruvainfo({"--help"}, tmp.path()).status, 0);
    // After "--" a name that begins with '-' is a recording.
    e2e::write_file(tmp / "-r.rvd", e2e::read_file(tmp / "rec.rvd"));
    e2e::RunResult r = ruvainfo({"--", "-r.rvd"}, tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nWfdisc file:  -r.wfdisk\n"), std::string::npos) << r.out;
}

// Runs ruvainfo on `args` as text and with --json: both must end with
// `status` and the text be `text`. Returns the JSON document.
json both_forms(const std::vector<std::string>& args, const std::string& cwd, int status, const std::string& text) {
    const e2e::RunResult r = ruvainfo(args, cwd);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, text);
    std::vector<std::string> with_json = args;
    with_json.insert(with_json.begin(), "--json");
    const e2e::RunResult js = ruvainfo(with_json, cwd);
    EXPECT_EQ(js.status, status);
    return json::parse(js.out);
}

// Several recordings in one run: a block of text each, a blank line between
// them, a failed one named with its error; with --json one array, a failed
// recording as an object with its error; the status the highest of them.
TEST(Ruvainfo, ManyRecordings) {
    e2e::TempDir tmp;
    e2e::write_file(tmp / "a.rvd", ruvagen::build(ruvagen::sample_preset()));
    e2e::write_file(tmp / "b.rvd", ruvagen::build(ruvagen::sample_preset()));
    ruvagen::RecordingDesc no_len = ruvagen::sample_preset();
    no_len.rec_len = 0;
    e2e::write_file(tmp / "bad.rvd", ruvagen::build(no_len));
    const std::string one_a = ruvainfo({"a.rvd"}, tmp.path()).out;
    const std::string one_b = ruvainfo({"b.rvd"}, tmp.path()).out;
    const json json_a = json::parse(ruvainfo({"--json", "a.rvd"}, tmp.path()).out);
    const std::string refused = "Bad recording: str[1].iRec_len = 0 (at least 1)";
    const std::string missing = "Cannot open missing.rvd: No such file or directory";
    const struct {
        std::vector<std::string> names;
        int status;
        std::string text;
    } cases[] = {
        {{"a.rvd", "b.rvd"}, 0, one_a + "\n" + one_b},
        {{"a.rvd", "bad.rvd"}, 1, one_a + "\nRecording:    bad.rvd\n" + refused + "\n"},
        {{"missing.rvd", "bad.rvd", "a.rvd"},
         2,
         "Recording:    missing.rvd\n" + missing + "\n\nRecording:    bad.rvd\n" + refused + "\n\n" + one_a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        const json got = both_forms(c.names, tmp.path(), c.status, c.text);
        ASSERT_TRUE(got.is_array());
        ASSERT_EQ(got.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            if (c.names[i] == "a.rvd") {
                EXPECT_EQ(got[i], json_a);
            } else if (c.names[i] == "bad.rvd") {
                EXPECT_EQ(got[i], json({{"recording", "bad.rvd"}, {"error", refused}, {"status", 1}}));
            } else if (c.names[i] == "missing.rvd") {
                EXPECT_EQ(got[i], json({{"recording", "missing.rvd"}, {"error", missing}, {"status", 2}}));
            } else {
                EXPECT_EQ(got[i]["recording"], c.names[i]);
                EXPECT_FALSE(got[i].contains("error"));
            }
        }
    }
}

// Folders are searched for recordings as keldro-batch convert searches a
// SOURCE (*.rvd in any case, folders in name order): each recording found is
// told about as when named in a list, a folder without recordings is an error
// (status 2), and a folder always gives the list form (a JSON array).
TEST(Ruvainfo, Folders) {
    e2e::TempDir tmp;
    fs::create_directories(tmp / "camp/ST1");
    fs::create_directories(tmp / "camp/ST2");
    fs::create_directories(tmp / "empty/sub");
    e2e::write_file(tmp / "camp/ST1/a.rvd", ruvagen::build(ruvagen::sample_preset()));
    e2e::write_file(tmp / "camp/ST1/c.RVD", ruvagen::build(ruvagen::sample_preset()));
    e2e::write_file(tmp / "camp/ST1/notes.txt", "not a recording\n");
    ruvagen::RecordingDesc no_len = ruvagen::sample_preset();
    no_len.rec_len = 0;
    e2e::write_file(tmp / "camp/ST2/bad.rvd", ruvagen::build(no_len));
    const std::string a = "camp/ST1/a.rvd", c = "camp/ST1/c.RVD", bad = "camp/ST2/bad.rvd";
    const auto alone = [&](const std::string& name) { return ruvainfo({name}, tmp.path()).out; };
    const auto alone_json = [&](const std::string& name) {
        return json::parse(ruvainfo({"--json", name}, tmp.path()).out);
    };
    // In a list a recording that cannot be told about is named before its error.
    const std::string failed = "Recording:    " + bad + "\n" + alone(bad);
    const json none = {{"recording", "empty"}, {"error", "no recordings found under empty"}, {"status", 2}};
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
        json json_out;
    } cases[] = {
        {{"camp"}, 1, alone(a) + "\n" + alone(c) + "\n" + failed,
         json{alone_json(a), alone_json(c), alone_json(bad)}},
        {{"camp/ST1"}, 0, alone(a) + "\n" + alone(c), json{alone_json(a), alone_json(c)}},
        {{"camp/ST1/", bad}, 1, alone("camp/ST1/a.rvd") + "\n" + alone(c) + "\n" + failed,
         json{alone_json(a), alone_json(c), alone_json(bad)}},
        {{"empty"}, 2, "Recording:    empty\nno recordings found under empty\n", json::array({none})},
        {{"empty", a}, 2, "Recording:    empty\nno recordings found under empty\n\n" + alone(a),
         json{none, alone_json(a)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args));
        EXPECT_EQ(both_forms(k.args, tmp.path(), k.status, k.text), k.json_out);
    }
}

TEST(KeldroHelpVersion, AloneTheyAnswerWithoutARun) {
    e2e::TempDir tmp;
    // The Linux usage: no drive letters, backslashes or key prompt, and
    // every exit status.
    const e2e::RunResult h = keldro({"--help"}, tmp.path());
    EXPECT_EQ(h.out.rfind("Usage: keldro RECORDING [OUTDIR] [/t:TYPE]\n", 0), 0u) << h.out;
    for (const char* dos : {"\\", "d:", "Press Enter"}) EXPECT_EQ(h.out.find(dos), std::string::npos) << dos;
    for (const char* status : {"0 converted", "1 refused", "2 the recording", "251 command-line", "128+N"})
        EXPECT_NE(h.out.find(status), std::string::npos) << status;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, h.out},
        {{"-h"}, 0, h.out},
        {{"--version"}, 0, "keldro " KELDRO_VERSION "\n"},
        {{"-V"}, 0, "keldro " KELDRO_VERSION "\n"},
        // Anywhere else they are names like any other.
        {{"--help", "out"},
         2,
         "\nProgram for convert seismic data file\nOpen inputfile --help... FILE --help OPEN ERROR "
         "!"},
        {{"-h", "out"}, 2, "\nProgram for convert seismic data file\nOpen inputfile -h... FILE -h OPEN ERROR !"},
        {{"rec.rvd", "--version", "/t:i4"},
         2,
         "\nProgram for convert seismic data file\nOpen inputfile rec.rvd... FILE rec.rvd OPEN "
         "ERROR !"},
    };
    for (const auto& c : cases) {
        e2e::RunResult r = keldro(c.args, tmp.path());
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(e2e::snapshot(tmp.path()).empty());
}

}  // namespace
