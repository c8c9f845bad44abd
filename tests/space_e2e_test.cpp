// The space a convert run needs: told by -n, and a run that does not fit its
// file system not started unless forced.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "campaign/convert/space.h"
#include "support/e2e.h"
#include "support/recordings.h"

namespace {

namespace fs = std::filesystem;

using e2e::keldro_batch;

// Two recordings of 256 blocks: 51,200 samples per channel, so that every
// sample file of every type is a whole number of file-system blocks.
void two_recordings(const std::string& src) {
    e2e::write_recording(src + "/a.rvd", e2e::sds_recording("SP", 1, 0, 0, 0, 256));
    e2e::write_recording(src + "/b.rvd", e2e::sds_recording("SP", 1, 1, 0, 0, 256));
}

int64_t bytes_of_files(const std::string& root, const std::string& suffix_re) {
    int64_t sum = 0;
    const std::regex re(".*\\." + suffix_re);
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && std::regex_match(e.path().filename().string(), re))
            sum += static_cast<int64_t>(e.file_size());
    return sum;
}

// -n tells the bytes of the CSS sample files of the type asked, exactly those
// the run then writes, and the free space of the file system OUTROOT is on.
TEST(Space, DryRunTellsTheSpaceOfTheOutputsAndWhatIsFree) {
    e2e::TempDir tmp;
    two_recordings(tmp / "src");
    for (const std::string type : {"i2", "i4", "f8"}) {
        SCOPED_TRACE(type);
        const std::string out = tmp / ("out-" + type);
        e2e::RunResult r = keldro_batch({"convert", tmp / "src", "--out", out, "--type", type, "-n"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m,
                                      std::regex("\nSpace: [0-9.]+ [kMG]?B needed \\(CSS " + type +
                                                 " samples ([^,]+), wfdisc and database about [^)]+\\); "
                                                 "([0-9.]+) ([kMGTP])B free in " + out + "\nDry run: ")))
            << r.out;
        EXPECT_FALSE(e2e::exists(out));
        ASSERT_EQ(keldro_batch({"convert", tmp / "src", "--out", out, "--type", type}).status, 0);
        EXPECT_EQ(m[1].str(), campaign::shown_bytes(bytes_of_files(out, "(SH[ZNE]|BHZ)")));
        struct statvfs v;
        ASSERT_EQ(statvfs(tmp.path().c_str(), &v), 0);
        const double told = std::stod(m[2].str()) * std::pow(1000.0, std::string("kMGTP").find(m[3].str()) + 1);
        EXPECT_NEAR(told, static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize), 0.05 * told);
    }
    // With miniSEED, the bound it is given.
    e2e::RunResult r =
        keldro_batch({"convert", tmp / "src", "--out", tmp / "both", "--format", "both", "--network", "XX", "-n"});
    EXPECT_NE(r.out.find(", miniSEED at most "), std::string::npos) << r.out;
}

TEST(Space, ARunFitsWhenItsNeedIsNoMoreThanTheFreeSpace) {
    campaign::SpaceNeed need;
    need.css = 600;
    need.mseed = 300;
    need.text = 100;
    const struct {
        int64_t free;
        bool fits;
    } cases[] = {{2000, true}, {1000, true}, {999, false}, {0, false}, {-1, true}};
    for (const auto& c : cases) {
        campaign::FreeSpace f;
        f.where = "/x";
        f.bytes = c.free;
        EXPECT_EQ(campaign::space_refusal(need, f).empty(), c.fits) << c.free;
    }
}

// Unmounts the small file system a test mounted, before its folder goes.
struct Mounted {
    std::string at;
    ~Mounted() {
        if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
};

// On a file system smaller than the run's outputs, convert and convert -n
// refuse with both figures and convert nothing; --force starts the run (which
// then fails for want of space).
TEST(Space, ARunThatDoesNotFitItsFileSystemIsRefusedUnlessForced) {
    e2e::TempDir tmp;
    two_recordings(tmp / "src");  // 1.64 MB of i4 samples
    fs::create_directories(tmp / "small");
    Mounted small;
    if (geteuid() != 0 || mount("tmpfs", (tmp / "small").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a small file system can only be mounted as root";
    small.at = tmp / "small";
    const std::string out = tmp / "small/out";
    for (bool dry : {true, false}) {
        SCOPED_TRACE(dry);
        std::vector<std::string> args = {"convert", tmp / "src", "--out", out};
        if (dry) args.push_back("-n");
        e2e::RunResult r = keldro_batch(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("keldro-batch: not enough space for this run in " + out +
                                                        ": it needs 1\\.[0-9]+ MB \\([0-9]+ bytes\\) and "
                                                        "[0-9.]+ [kM]B \\([0-9]+ bytes\\) is free; nothing was "
                                                        "converted \\(--force converts anyway\\)\n")))
            << r.err;
        EXPECT_EQ(r.out.find("Summary:"), std::string::npos) << r.out;
        EXPECT_FALSE(e2e::exists(out + "/a.SHZ"));
        EXPECT_FALSE(e2e::exists(out + "/campaign.wfdisc"));
    }
    e2e::RunResult r = keldro_batch({"convert", tmp / "src", "--out", out, "--force"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("not enough space for this run"), std::string::npos) << r.err;
    // The staged files or the database, whichever is written first, fill it.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("failed .*(No space left on device|database or disk is full)")))
        << r.out;
}

}  // namespace
