// What keldro tells on standard error, for logs of many runs: every failure
// with the file it concerns and why, and warnings about runs that look wrong
// (a second copy of a recording, start fields out of their ranges, a station
// code that is cut). Standard output stays exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using e2e::keldro;


TEST(KeldroStderr, FailuresNameTheFileAndTheReason) {
    e2e::TempDir tmp;
    ASSERT_EQ(ruvagen::write_file(e2e::three_channel_desc(), tmp / "rec.rvd"), 0);
    e2e::write_file(tmp / "short.rvd", std::string(100, 'x'));
    ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "out/rec.N").c_str(), 0755), 0);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"missing.rvd"}, 2, "keldro: missing.rvd: No such file or directory\n"},
        {{"out"}, 2, "keldro: out: Is a directory\n"},
        {{"short.rvd", "out"}, 1, "keldro: short.rvd: bad recording: file size = 100 bytes (at least 4864)\n"},
        {{"rec.rvd", "nodir"}, 1, "keldro: " + tmp.path() + "/nodir/rec.wfdisk: No such file or directory\n"},
        {{"rec.rvd", "out"}, 1, "keldro: " + tmp.path() + "/out/rec.N: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const e2e::RunResult r = keldro(c.args, tmp.path());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(KeldroStderr, WarningsLeaveStandardOutputAlone) {
    e2e::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
    ruvagen::RecordingDesc odd = e2e::three_channel_desc();
    odd.station = "LONGSTA";
    odd.ms = 500;
    odd.hour = 24;
    ASSERT_EQ(ruvagen::write_file(odd, tmp / "odd.rvd"), 0);
    ASSERT_EQ(ruvagen::write_file(e2e::three_channel_desc(), tmp / "rec.rvd"), 0);

    const e2e::RunResult first = keldro({"rec.rvd", "out"}, tmp.path());
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.err, "");
    // The same conversion again appends a second copy, as it always did, and
    // says so.
    const e2e::RunResult again = keldro({"rec.rvd", "out"}, tmp.path());
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "keldro: rec.rvd: warning: " + tmp.path() +
                             "/out/rec.wfdisk already describes this recording (station KTV, same start and "
                             "sample files): this run appends a second copy; keldro-batch converts re-runnably\n");

    const e2e::RunResult r = keldro({"odd.rvd", "out"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err,
              "keldro: odd.rvd: warning: start field i_h = 24 is outside 0 to 23: it counts as it stands and "
              "moves the start time\n"
              "keldro: odd.rvd: warning: start field i_ms = 500 is outside 0 to 99: it is added to the seconds "
              "as whole seconds and moves the start time\n"
              "keldro: odd.rvd: warning: station \"LONGSTA\" has 7 characters: sta keeps the first 6, "
              "\"LONGST\"\n");
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

}  // namespace
