// Another reader of the miniSEED that keldro-batch writes: Debian's
// mseed2sac converts it without a complaint, and its SAC headers and samples
// show the recording's start, rate and every sample.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

int32_t int_at(const std::string& b, size_t word) {
    int32_t v;
    std::memcpy(&v, b.data() + 4 * word, 4);  // little-endian SAC (-f 3) on a little-endian host
    return v;
}

float float_at(const std::string& b, size_t word) {
    float v;
    std::memcpy(&v, b.data() + 4 * word, 4);
    return v;
}

TEST(Mseed2sac, ReadsEveryChannelWithItsStartRateAndSamples) {
    e2e::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "sac").c_str(), 0755), 0);
    // Four channels at 100 Hz from 2026-03-01 12:00:00, 30 blocks of 2 s.
    ASSERT_EQ(ruvagen::write_file(ruvagen::sample_preset(), tmp / "src/rec.rvd"), 0);
    e2e::RunResult c = e2e::run({KELDRO_BATCH_EXE, "convert", tmp / "src", "--out", tmp / "out", "--format", "both",
                                 "--network", "XX", "--type", "i4"});
    ASSERT_EQ(c.status, 0) << c.out << c.err;

    e2e::RunOptions opt;
    opt.cwd = tmp / "sac";
    e2e::RunResult r = e2e::run({MSEED2SAC_EXE, "-f", "3", tmp / "out/rec.mseed"}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("arning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;

    for (const char* chan : {"SHZ", "SHN", "SHE", "BHZ"}) {
        SCOPED_TRACE(chan);
        const std::string sac = e2e::read_file(tmp / ("sac/XX.KTV.." + std::string(chan) + ".D.2026.060.120000.SAC"));
        ASSERT_GE(sac.size(), 632u);
        EXPECT_FLOAT_EQ(float_at(sac, 0), 0.01f);  // delta
        EXPECT_EQ(int_at(sac, 70), 2026);           // nzyear
        EXPECT_EQ(int_at(sac, 71), 60);             // nzjday: 1 March
        EXPECT_EQ(int_at(sac, 72), 12);             // nzhour
        EXPECT_EQ(int_at(sac, 73), 0);              // nzmin
        EXPECT_EQ(int_at(sac, 74), 0);              // nzsec
        EXPECT_EQ(int_at(sac, 75), 0);              // nzmsec
        const int32_t npts = int_at(sac, 79);
        EXPECT_EQ(npts, 6000);
        // The samples: the signed counts u - 32767 of the recorded u that the
        // i4 sample file holds.
        const std::string i4 = e2e::read_file(tmp / ("out/rec." + std::string(chan)));
        ASSERT_EQ(i4.size(), 6000u * 4);
        ASSERT_EQ(sac.size(), 632u + 4u * static_cast<size_t>(npts));
        for (size_t i = 0; i < 6000; ++i) {
            int32_t want;
            std::memcpy(&want, i4.data() + 4 * i, 4);
            ASSERT_EQ(float_at(sac, 158 + i), static_cast<float>(want - 32767)) << "sample " << i;
        }
    }
}

}  // namespace
