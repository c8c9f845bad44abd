// Recordings that cannot be converted faithfully are refused with one line
// naming the field, its value and the limit, before any output file is
// created or changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "recording/layout.h"
#include "recording/results.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "wfdisc/header_pass.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;


// Bytes to store at an absolute file offset.
struct Patch {
    int64_t offset;
    // Text with a NUL in it has to be built with an explicit length, such as std::string(2, '\0'),
    // because conversion from a plain literal stops at the first NUL and the patch would come out
    // short.
    std::string bytes;
};

// The small three-channel recording, changed by `change` and then patched
// byte by byte at absolute offsets; its description goes to *desc_out.
Bytes recording(const std::function<void(ruvagen::RecordingDesc&)>& change, const std::vector<Patch>& patches,
                ruvagen::RecordingDesc* desc_out = nullptr) {
    ruvagen::RecordingDesc desc = e2e::three_channel_desc();
    if (change) change(desc);
    // The copy is taken after `change` but before the patches, so it describes the file as built.
    // A test that patches bytes can't read the patched values back from it.
    if (desc_out) *desc_out = desc;
    Bytes rec = ruvagen::build(desc);
    // Patches go in last and in order, so they can store values the generator was never asked for,
    // and a later patch wins where two overlap. at() throws on an offset past the end, so a wrong
    // offset can't write outside the buffer.
    for (const Patch& p : patches)
        for (size_t i = 0; i < p.bytes.size(); ++i)
            rec.at(static_cast<size_t>(p.offset) + i) = static_cast<uint8_t>(p.bytes[i]);
    return rec;
}


// The tail shared by each refused-name message. The program's output is compared as a whole, so a
// change in the program's wording of this rule must be made here too.
const std::string kNameRule =
    " (a file name extension: not empty, \".\", \"..\", \"wfdisk\" or ending in \".wfdisk\", no blank, control "
    "character, '/', '\\' or ':')";

struct Case {
    std::string what;
    std::string why;  // the message behind "Bad recording: "
    std::vector<Patch> patches;
    // Runs before the recording is built, so the generator lays out the changed groups and
    // channels itself. Patches then act on that layout.
    std::function<void(ruvagen::RecordingDesc&)> change = nullptr;
    int64_t resize = -1;  // file length after the patches (sparse when growing)
    std::string input = "rec.rvd";
};

// The added NUL ends the name inside its field, so the rest of a longer name already stored there
// isn't read as part of the new one. For "" the patch is the single NUL.
std::string name_bytes(const std::string& text) {
    return text + std::string(1, '\0');
}

TEST(Refusal, BadRecordingsLeaveTheOutputFolderAsItWas) {
    const std::string long_stem = "abcdefghijklmnopqrstuvwxyz01234";  // 31 characters
    // Offsets are a base plus a stride: groups repeat every 60 bytes and channel names every 24.
    // So 3242 + 60 is N_ch of grp[1], 3239 + 120 is Freq of grp[2] and 3714 + 48 is the name of
    // prm[2]. Two-byte numbers are stored low byte first: "\x70\x17" is 0x1770, which is 6000.
    const Case cases[] = {
        {"file shorter than the first block header",
         "file size = 4863 bytes (at least 4864)",
         {},
         nullptr,
         4863},
        {"empty file", "file size = 0 bytes (at least 4864)", {}, nullptr, 0},
        {"N_grp 7", "N_grp = 7 (at most 6)", {{3163, "\x07"}}},
        {"group N_ch 17", "grp[1].N_ch = 17 (at most 16)", {{3242 + 60, "\x11"}}},
        {"stream N_ch 17", "str[1].N_ch = 17 (at most 16)", {{3584, "\x11"}}},
        {"stream channel 16", "str[1].chan[2] = 16 (0 to 15)", {{3585 + 2, "\x10"}}},
        {"group channel -1", "grp[1].chan[0] = -1 (0 to 15)", {{3243 + 60, "\xff"}}},
        {"iRec_len 0", "str[1].iRec_len = 0 (at least 1)", {{3581, std::string(1, '\0')}}},
        {"iRec_len -1", "str[1].iRec_len = -1 (at least 1)", {{3581, "\xff"}}},
        {"iRec_len -128", "str[1].iRec_len = -128 (at least 1)", {{3581, "\x80"}}},
        {"Freq 0", "grp[0].Freq = 0 (at least 1)", {{3239, std::string(2, '\0')}}},
        {"Freq -1 of a group behind a skipped one",
         "grp[2].Freq = -1 (at least 1)",
         {{3239 + 120, "\xff\xff"}},
         [](ruvagen::RecordingDesc& s) {
             // The middle group holds only channels 5 and 9 and is the skipped one. The message
             // must still say grp[2], the group's place in the file, and not its place among the
             // groups that are converted.
             s.groups = {{50, {0, 1}}, {50, {5, 9}}, {50, {2}}};
         }},
        {"no channel selected", "selected channels = 0 (1 to 16)", {{3584, std::string(1, '\0')}}},
        {"17 channels selected",
         "selected channels = 17 (1 to 16)",
         {},
         [](ruvagen::RecordingDesc& s) {
             // Channel 0 sits in both groups. The loop below fills the first group with channels 0
             // to 15, which gives 16 + 1 = 17 selections while each list by itself stays within
             // its limit of 16.
             s.groups = {{50, {}}, {50, {0}}};
             s.stream.clear();
             for (int c = 0; c < 16; ++c) {
                 s.groups[0].chans.push_back(c);
                 s.stream.push_back(c);
             }
         }},
        {"empty name", "prm[0].name = \"\"" + kNameRule, {{3714, name_bytes("")}}},
        {"name .", "prm[0].name = \".\"" + kNameRule, {{3714, name_bytes(".")}}},
        {"name ..", "prm[0].name = \"..\"" + kNameRule, {{3714, name_bytes("..")}}},
        {"name with a blank",
         "prm[1].name = \"A B\"" + kNameRule,
         {{3714 + 24, name_bytes("A B")}}},
        {"name with a control character",
         "prm[0].name = \"A\\x01\"" + kNameRule,
         {{3714, name_bytes("A\x01")}}},
        {"name with /", "prm[0].name = \"A/B\"" + kNameRule, {{3714, name_bytes("A/B")}}},
        {"name with \\", "prm[0].name = \"A\\B\"" + kNameRule, {{3714, name_bytes("A\\B")}}},
        {"name with :", "prm[2].name = \"A:B\"" + kNameRule, {{3714 + 48, name_bytes("A:B")}}},
        {"name wfdisk", "prm[0].name = \"wfdisk\"" + kNameRule, {{3714, name_bytes("wfdisk")}}},
        {"name ending in .wfdisk", "prm[0].name = \"a.wfdisk\"" + kNameRule, {{3714, name_bytes("a.wfdisk")}}},
        {"two channels of one name",
         "prm[2].name = \"Z\" (names of converted channels must differ)",
         {{3714 + 48, name_bytes("Z")}}},
        {"SysName with a blank",
         "SysName = \"K V\" (no blank or control character)",
         {{3142, name_bytes("K V")}}},
        {"SysName with a tab",
         "SysName = \"K\\x09V\" (no blank or control character)",
         {{3142, name_bytes("K\tV")}}},
        {"month 13", "i_mo = 13 (0 to 12)", {{4618, std::string("\x0d\x00", 2)}}},
        {"month -1", "i_mo = -1 (0 to 12)", {{4618, "\xff\xff"}}},
        {"dfile of 33 characters",
         "dfile = \"" + long_stem + ".Z\" is 33 characters (at most 32)",
         {},
         nullptr,
         -1,
         long_stem + ".rvd"},
        // 100 blocks of 100 s at 10000 Hz: 100000000 samples need 9 digits.
        // The file is sparse: only its first block is written.
        {"nsamp of 9 digits",
         "nsamp = 100000000 for channel Z (at most 99999999)",
         {},
         [](ruvagen::RecordingDesc& s) {
             s.groups = {{10000, {0}}};
             s.stream = {0};
             s.rec_len = 100;
             // The generator builds one block only, and the resize below stretches the file to
             // 100. Each block takes 256 bytes plus 100 s * 10000 Hz * 2 bytes = 2000000 bytes of
             // samples, and the block count follows from the file length.
             s.blocks = 1;
         },
         4608 + 100 * (256 + 2000000)},
        // Year 6000: the start needs 18 columns.
        {"time wider than its columns",
         "time = 127179676800.00000 (at most 17 characters)",
         {{4620, std::string("\x70\x17", 2)}}},
    };

    for (const Case& c : cases) {
        e2e::TempDir tmp;
        fs::create_directory(tmp / "in");
        fs::create_directory(tmp / "out");
        // Both output files exist beforehand with contents no conversion would give. A refusal
        // that came too late, after a file was opened or truncated, would then show up in the
        // comparison of snapshots.
        e2e::write_file(tmp / "out/rec.wfdisk", std::string(285, 'w'));
        e2e::write_file(tmp / "out/rec.Z", std::string("\x01\x02\x03\x04", 4));

        Bytes rec = recording(c.change, c.patches);
        const std::string input = tmp / ("in/" + c.input);
        e2e::write_file(input, rec);
        // The test is >= 0 and not > 0 because 0 is a real length here, that of the empty file;
        // only -1 leaves the file as written. Growing must follow the write, which sets the length
        // anew.
        if (c.resize >= 0) fs::resize_file(input, static_cast<uintmax_t>(c.resize));

        const auto before = e2e::snapshot(tmp / "out");
        // The program echoes the input path as it was typed, so the run uses a relative path from
        // inside the temporary folder. The expected text then doesn't depend on where that folder
        // is.
        const std::string typed = "in/" + c.input;
        e2e::RunOptions opt;
        opt.cwd = tmp.path();
        const e2e::RunResult r = e2e::run({e2e::keldro_exe(), typed, "out"}, opt);
        // The whole output is compared, so a second complaint or any progress line after the
        // refusal fails the case as well.
        EXPECT_EQ(r.out, "\nProgram for convert seismic data file\nOpen inputfile " + typed +
                             "... Ok\nBad recording: " + c.why + "\n")
            << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "") << c.what;
        // The input folder must still hold the recording alone, which shows that no output or
        // temporary file was left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "in"), fs::directory_iterator()), 1)
            << c.what;
    }
}

// The largest count that fits 8 columns passes; one more block is refused.
TEST(Refusal, NsampLimitIsEightDigits) {
    // 10001 Hz x 99 s x 101 blocks = 99999999 samples.
    ruvagen::RecordingDesc desc;
    desc.groups = {{10001, {0}}};
    desc.stream = {0};
    desc.names = {"Z"};
    desc.rec_len = 99;
    desc.blocks = 1;
    // Two bytes per sample plus 256 bytes per block: 256 + 99 * 10001 * 2 = 1980454. The lengths
    // set in the loop are whole multiples of this after the first 4608 bytes, so `blocks` comes
    // out exactly.
    const int64_t block = 256 + 99 * 10001 * 2;
    e2e::TempDir tmp;
    const std::string path = tmp / "rec.rvd";
    e2e::write_file(path, ruvagen::build(desc));

    // One block holds 99 * 10001 = 990099 samples. 101 blocks make 99999999, the last number of
    // eight digits, and 102 make 100990098, which has nine.
    for (const auto& [blocks, expected] : {std::pair<int64_t, int>{101, 0}, {102, kRefused}}) {
        fs::resize_file(path, static_cast<uintmax_t>(4608 + blocks * block));
        InFile in;
        ASSERT_EQ(in_open(path, in), 0);
        RecordingPlan plan;
        std::string why;
        ASSERT_EQ(make_recording_plan(in, plan, why), 0) << why;
        // The plan is made without complaint for both lengths, and the limit is applied here.
        // Calling the check directly avoids converting a file of about 200 MB.
        EXPECT_EQ(check_header(plan, "C:\\rec.rvd", why), expected) << blocks << " blocks: " << why;
        EXPECT_EQ(plan.blocks, blocks);
        if (expected != 0) {
            EXPECT_EQ(why, "nsamp = 100990098 for channel Z (at most 99999999)");
        }
        // The input is closed before the next round resizes the same file and opens it again.
        in_close(in);
    }
}

// Values at the limits are converted: each check refuses only what lies
// beyond them.
TEST(Refusal, ValuesAtTheLimitsAreConverted) {
    struct Accepted {
        std::string what;
        std::vector<Patch> patches;
        std::function<void(ruvagen::RecordingDesc&)> change = nullptr;
        std::string input = "rec.rvd";
        std::string first_columns = "";  // start of the first wfdisc line, when checked
    };
    // Each entry is the accepted neighbour of a refused one above: month 12 against 13, iRec_len 1
    // against 0, and a dfile of 30 + 2 = 32 characters against 33. Offsets follow the same
    // strides, so 3242 + 180 is N_ch of grp[3].
    const Accepted cases[] = {
        {"month 0", {{4618, std::string(2, '\0')}}},
        {"month 12", {{4618, std::string("\x0c\x00", 2)}}},
        {"iRec_len 1", {{3581, "\x01"}}},
        {"Freq 0 of a skipped group, N_ch 17 of a group that is not examined",
         {{3239 + 60, std::string(2, '\0')}, {3242 + 180, "\x11"}},
         [](ruvagen::RecordingDesc& s) {
             // Only three groups are described, so the patched N_ch of grp[3] lies beyond the last
             // one and must not be checked. The patched Freq of 0 belongs to grp[1].
             s.groups = {{50, {0, 1}}, {50, {0, 9}}, {50, {2}}};
         }},
        {"-1 and 16 in list entries that are not used", {{3585 + 3, "\xff"}, {3243 + 2, "\x10"}}},
        {"six groups, channels 0 to 15, sixteen selected",
         {},
         [](ruvagen::RecordingDesc& s) {
             s.groups.clear();
             s.stream.clear();
             for (int g = 0; g < 6; ++g) s.groups.push_back({50, {}});
             for (int c = 0; c < 16; ++c) {
                 // Channels are dealt round the six groups from 15 downwards, so group 0 gets 15,
                 // 9 and 3. Each channel lands in exactly one group, which makes sixteen
                 // selections, the largest number allowed.
                 s.groups[static_cast<size_t>(c % 6)].chans.push_back(15 - c);
                 s.stream.push_back(c);
             }
         }},
        {"8-byte station and channel names without NUL",
         {{3142, "ABCDEFGH"}, {3714, "12345678"}},
         nullptr,
         "rec.rvd",
         "ABCDEF 12345678 "},
        {"dfile of 32 characters", {}, nullptr, std::string(30, 'a') + ".rvd"},
    };
    for (const Accepted& c : cases) {
        e2e::TempDir tmp;
        fs::create_directory(tmp / "out");
        ruvagen::RecordingDesc desc;
        Bytes rec = recording(c.change, c.patches, &desc);
        e2e::write_file(tmp / c.input, rec);

        e2e::RunOptions opt;
        opt.cwd = tmp.path();
        const e2e::RunResult r = e2e::run({e2e::keldro_exe(), c.input, "out"}, opt);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
        // The expected number of wfdisc lines comes from the generator's description and not from
        // the program's output, so a dropped or doubled channel changes the size check below.
        const size_t channels = ruvagen::walk_order(desc).size();
        const std::string stem = c.input.substr(0, c.input.rfind('.'));
        const std::string wfd = e2e::read_file(tmp / ("out/" + stem + ".wfdisk"));
        EXPECT_EQ(wfd.size(), channels * 285) << c.what;
        // A line is 285 bytes, 283 of text and then CR LF, so the first line end is at 283 and the
        // next at 568. A line of the wrong length would shift those after it.
        for (size_t at = 283; at < wfd.size(); at += 285)
            EXPECT_EQ(wfd.substr(at, 2), "\r\n") << c.what;
        if (!c.first_columns.empty()) {
            // The station's eight characters are cut to the six that fit its column, ABCDEF, while
            // the channel name keeps all eight.
            EXPECT_EQ(wfd.substr(0, c.first_columns.size()), c.first_columns) << c.what;
        }
    }
}

// An output file that would be the input itself is refused before anything
// is written: the recording stays as it was.
TEST(Refusal, OutputFileThatIsTheInput) {
    struct Clash {
        std::string what;
        std::vector<std::string> args;
        std::string input;  // below the temporary folder
        std::string link;   // a hard link to the input made before the run, when set
        std::string shown;  // "@" stands for the temporary folder
    };
    const Clash cases[] = {
        {"channel named after the input's extension", {"rec.rvd"}, "rec.rvd", "", "rec.rvd"},
        {"input named like the wfdisc file", {"rec.wfdisk"}, "rec.wfdisk", "", "rec.wfdisk"},
        {"sample file linked to the input",
         {"rec.rvd", "out"},
         "rec.rvd",
         "out/rec.Z",
         "@/out/rec.Z"},
    };
    for (const Clash& c : cases) {
        e2e::TempDir tmp;
        // The refusal of the linked sample file shows an absolute path. Resolving symbolic links
        // first makes the expected text match even when the system's temporary folder is itself
        // reached through a link.
        const std::string t = fs::canonical(tmp.path()).string();
        fs::create_directory(t + "/out");
        ruvagen::RecordingDesc desc = e2e::three_channel_desc();
        // The second channel is named "rvd", so its sample file would be rec.rvd, the input's own
        // name, when the output goes to the folder of the input. The first channel, Z, gives the
        // rec.Z used by the linked case.
        desc.names = {"Z", "rvd", "E"};
        e2e::write_file(t + "/" + c.input, ruvagen::build(desc));
        // A hard link gives the same file a second name, so comparing paths can't find this clash.
        // Writing to out/rec.Z would overwrite the recording.
        if (!c.link.empty()) fs::create_hard_link(t + "/" + c.input, t + "/" + c.link);
        // The snapshot takes in the whole temporary folder, input included, so damage to the
        // recording is caught as well as a new output file.
        const auto before = e2e::snapshot(t);

        std::vector<std::string> argv = {e2e::keldro_exe()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        e2e::RunOptions opt;
        opt.cwd = t;
        const e2e::RunResult r = e2e::run(argv, opt);
        std::string shown = c.shown;
        if (shown[0] == '@') shown = t + shown.substr(1);
        EXPECT_EQ(r.out, "\nProgram for convert seismic data file\nOpen inputfile " + c.args[0] +
                             "... Ok\nCannot write " + shown + ": it is the input file\n")
            << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(t)), "") << c.what;
    }
}

}  // namespace
