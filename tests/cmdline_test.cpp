// Command-line reading, output base name composition and the mapping between
// the converter's backslash names and Linux paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "driver/names.h"
#include "platform/paths.h"
#include "support/e2e.h"

namespace {

const std::string kInput = "d:\\RUVAdir\\g55j88.rvd";
const std::string kDataDir = "C:\\DATA";

struct ComposeCase {
    std::string curdir;
    std::string dir;
    std::string input;
    std::string expected;
};

TEST(ComposeBase, OutputDirectoryForms) {
    const ComposeCase cases[] = {
        {kDataDir, "h:\\work\\KTV", kInput, "h:\\work\\KTV\\g55j88.rvd"},
        {kDataDir, "h:\\work\\KTV\\", kInput, "h:\\work\\KTV\\g55j88.rvd"},
        {kDataDir, "h:", kInput, "h:\\g55j88.rvd"},
        {kDataDir, "h:OUT", kInput, "h:OUT\\g55j88.rvd"},
        {kDataDir, "\\OUT", kInput, "C:\\DATA\\OUT\\g55j88.rvd"},
        {kDataDir, "\\OUT\\", kInput, "C:\\DATA\\OUT\\g55j88.rvd"},
        {kDataDir, "OUT", kInput, "C:\\DATA\\OUT\\g55j88.rvd"},
        {kDataDir, "OUT\\", kInput, "C:\\DATA\\OUT\\\\g55j88.rvd"},
        // At the root the current-directory string already ends in a backslash.
        {"C:\\", "\\OUT", kInput, "C:\\\\OUT\\g55j88.rvd"},
        {"C:\\", "OUT", kInput, "C:\\\\OUT\\g55j88.rvd"},
        // An input without a backslash is the file name whole, drive included.
        {kDataDir, "OUT", "d:g55j88.rvd", "C:\\DATA\\OUT\\d:g55j88.rvd"},
        {kDataDir, "h:", "g55j88.rvd", "h:\\g55j88.rvd"},
    };
    for (const ComposeCase& c : cases)
        EXPECT_EQ(compose_base(c.dir, c.input, c.curdir), c.expected)
            << "curdir " << c.curdir << ", dir " << c.dir << ", input " << c.input;
}

struct CmdCase {
    std::vector<std::string> args;
    CmdOutcome outcome;
    std::string name;     // checked when the outcome is run
    std::string newtype;  // checked when the outcome is run
};

TEST(ReadCommandLine, Outcomes) {
    using O = CmdOutcome;
    const CmdCase cases[] = {
        {{}, O::usage, "", ""},
        {{kInput}, O::run, kInput, "i4"},
        {{kInput, "h:\\work\\KTV"}, O::run, "h:\\work\\KTV\\g55j88.rvd", "i4"},
        {{kInput, "OUT"}, O::run, "C:\\DATA\\OUT\\g55j88.rvd", "i4"},
        // A type switch as the second of two: the base name is the input as typed.
        {{kInput, "/t:f4"}, O::run, kInput, "f4"},
        {{kInput, "/T:f8"}, O::run, kInput, "f8"},
        {{kInput, "/T:F8"}, O::run, kInput, "F8"},
        {{kInput, "/t:"}, O::run, kInput, ""},
        // Not type switches: relative output directories.
        {{kInput, "/t"}, O::run, "C:\\DATA\\/t\\g55j88.rvd", "i4"},
        {{kInput, "/tf4"}, O::run, "C:\\DATA\\/tf4\\g55j88.rvd", "i4"},
        {{kInput, "OUT", "/t:i2"}, O::run, "C:\\DATA\\OUT\\g55j88.rvd", "i2"},
        {{kInput, "/t:i2", "OUT"}, O::run, "C:\\DATA\\OUT\\g55j88.rvd", "i2"},
        {{kInput, "/T:i2", "h:"}, O::run, "h:\\g55j88.rvd", "i2"},
        // Both switches: the third sets the type, the second (with its colon)
        // is the output directory as typed.
        {{kInput, "/t:i2", "/T:f4"}, O::run, "/t:i2\\g55j88.rvd", "f4"},
        {{kInput, "OUT", "/t"}, O::error, "", ""},
        {{kInput, "/tf4", "OUT"}, O::error, "", ""},
        {{kInput, "OUT", "h:\\x"}, O::error, "", ""},
        {{kInput, "OUT", "/t:i2", "x"}, O::too_many, "", ""},
        {{kInput, "/t:i2", "/t:i2", "/t:i2", "/t:i2"}, O::too_many, "", ""},
    };
    for (const CmdCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        RunParams p;
        ASSERT_EQ(read_command_line(c.args, kDataDir, p), c.outcome) << shown;
        if (c.outcome != CmdOutcome::run) continue;
        EXPECT_EQ(p.input, kInput) << shown;
        EXPECT_EQ(p.name, c.name) << shown;
        EXPECT_EQ(p.newtype, c.newtype) << shown;
    }
}

TEST(ArgumentForm, LinuxFormBecomesBackslashForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"/data/a.rvd", "C:\\data\\a.rvd"},
        {"data/a.rvd", "data\\a.rvd"},
        {"out/", "out\\"},
        {"/", "C:\\"},
        {"./rec", ".\\rec"},
        // A '\\' or ':' in a Linux name is part of the name, not a separator
        // or a drive.
        {"d:\\RUVAdir\\g55j88.rvd", "d/c/bRUVAdir/bg55j88.rvd"},
        {"OUT\\", "OUT/b"},
        {"C:", "C/c"},
        {"", ""},
        // Type switches are recognised before the conversion and stay as typed.
        {"/t:i4", "/t:i4"},
        {"/T:f8", "/T:f8"},
        {"/t:a/b", "/t:a/b"},
        // Anything else with a leading slash is an absolute Linux path.
        {"/t", "C:\\t"},
        {"/tf4", "C:\\tf4"},
    };
    for (const auto& [arg, expected] : cases) EXPECT_EQ(argument_form(arg), expected) << arg;
    // The plain conversion knows nothing of switches.
    EXPECT_EQ(to_backslash_form("/t:i4"), "C:\\t/ci4");
    // Every Linux name comes back byte for byte.
    for (const std::string arg : {"/a\\b/c:d/e", "C:", "d:\\x", "x/b/c", "/b:\\/"}) {
        std::string native;
        EXPECT_TRUE(to_native(to_backslash_form(arg), native)) << arg;
        EXPECT_EQ(native, arg);
    }
}

TEST(ToNative, BackslashNamesToLinuxPaths) {
    struct Case {
        std::string name;
        bool ok;
        std::string native;
    };
    const Case cases[] = {
        {"C:\\x\\y.rvd", true, "/x/y.rvd"},
        {"c:\\x", true, "/x"},
        {"C:\\", true, "/"},
        {"C:\\\\OUT\\g.rvd", true, "//OUT/g.rvd"},
        {"C:x\\y", true, "x/y"},
        {"C:", true, "."},
        {"data\\a.rvd", true, "data/a.rvd"},
        {".\\rec.wfdisk", true, "./rec.wfdisk"},
        {"D:\\x", false, ""},
        {"h:OUT\\g.rvd", false, ""},
        {"d:g55j88.rvd", false, ""},
    };
    for (const Case& c : cases) {
        std::string native = "stale";
        EXPECT_EQ(to_native(c.name, native), c.ok) << c.name;
        EXPECT_EQ(native, c.native) << c.name;
    }
}

TEST(WithExtension, ReplacesWhatFollowsTheLastDotOfTheFileName) {
    struct Case {
        std::string name, ext, expected;
    };
    const Case cases[] = {
        {"D:\\OUT\\REC01.DAT", "wfdisk", "D:\\OUT\\REC01.wfdisk"},
        {"D:\\OUT\\REC01.DAT", "Z1", "D:\\OUT\\REC01.Z1"},
        {"a.b.c", "wfdisk", "a.b.wfdisk"},
        {"C:\\OUT\\rec.", "Z", "C:\\OUT\\rec.Z"},
        {"C:\\OUT\\.hidden", "Z", "C:\\OUT\\.Z"},
        // No '.' in the file name: "." and the suffix are appended, whatever
        // the directories hold.
        {"REC01", "Z1", "REC01.Z1"},
        {"C:\\A.B\\REC01", "wfdisk", "C:\\A.B\\REC01.wfdisk"},
        {"C:\\OUT.V2\\A1", "Z1", "C:\\OUT.V2\\A1.Z1"},
        {".\\rec", "wfdisk", ".\\rec.wfdisk"},
        {"C:\\DATA\\OUT\\\\g55j88.rvd", "wfdisk", "C:\\DATA\\OUT\\\\g55j88.wfdisk"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_extension(c.name, c.ext), c.expected) << c.name;
}

// Restores the working directory when a test ends.
class CwdGuard {
  public:
    CwdGuard() : saved_(std::filesystem::current_path()) {}
    ~CwdGuard() { std::filesystem::current_path(saved_); }

  private:
    std::filesystem::path saved_;
};

TEST(CurrentDirectory, DriveCIsTheRoot) {
    CwdGuard guard;
    e2e::TempDir tmp;
    const std::string sub = tmp / "a b.c";
    std::filesystem::create_directories(sub + "/deeper");

    std::string curdir;
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_TRUE(current_directory(curdir));
    EXPECT_EQ(curdir, "C:\\");

    // The temporary folder's own path in backslash form, then the two levels.
    const std::string base = std::filesystem::canonical(tmp.path()).string();
    std::string expected = "C:";
    for (char c : base) expected += c == '/' ? '\\' : c;
    expected += "\\a b.c\\deeper";
    ASSERT_EQ(chdir((sub + "/deeper").c_str()), 0);
    EXPECT_TRUE(current_directory(curdir));
    EXPECT_EQ(curdir, expected);
}

}  // namespace
