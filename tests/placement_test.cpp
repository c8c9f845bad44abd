// Placing staged recordings: the checks made before the commit fail a
// recording alone and leave the tree and the database as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "campaign/session/db.h"
#include "campaign/session/placement.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using campaign::Db;
using campaign::ToPlace;

// A staged recording `stem` in folder `outdir` with one channel, its
// staging folder below the root holding the files named in `staged`.
ToPlace staged(const e2e::TempDir& tmp, const std::string& job, const std::string& stem,
               const std::vector<std::string>& staged_files) {
    ToPlace p;
    p.row.source = tmp / ("src/" + stem + ".rvd");
    p.row.rel = stem + ".rvd";
    p.row.outdir = "d";
    p.row.stem = stem;
    p.row.xxh3 = "0123456789abcdef";
    wfdisc w = wfdisc_null;
    set_field(w.sta, "ST");
    set_field(w.chan, "SHZ");
    set_field(w.dfile, stem + ".SHZ");
    p.lines = {w};
    p.staging = ".keldro-staging/main/" + job;
    p.files = p.outputs = {stem + ".wfdisk", stem + ".SHZ"};
    fs::create_directories(tmp / p.staging);
    for (const std::string& f : staged_files) e2e::write_file(tmp / (p.staging + "/" + f), f + "\n");
    return p;
}

TEST(Placement, ChecksBeforeTheCommitFailARecordingAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> staged_a;  // files staged for a (b is always whole)
        const char* b_stem;                 // b's stem: "a" gives it a's names
        bool a_placed, b_placed;
        const char* why;                    // a's or b's reason, as it starts
    };
    const Case cases[] = {
        {"a staged file gone", {"a.wfdisk"}, "b", false, true, "its converted file a.SHZ is missing from "},
        {"one name in one group", {"a.wfdisk", "a.SHZ"}, "a", true, false, "it would write the same output "},
        {"all there", {"a.wfdisk", "a.SHZ"}, "b", true, true, nullptr},
    };
    for (const Case& c : cases) {
        e2e::TempDir tmp;
        Db db(tmp / "keldro.sqlite");
        std::mutex mu;
        std::vector<int64_t> finished;
        ToPlace a = staged(tmp, "job-1", "a", c.staged_a);
        ToPlace b = staged(tmp, "job-2", c.b_stem, {std::string(c.b_stem) + ".wfdisk", std::string(c.b_stem) + ".SHZ"});
        b.row.source = tmp / "src/other.rvd";
        campaign::place_group(db, mu, tmp.path(), {&a, &b}, finished);
        EXPECT_EQ(a.placed, c.a_placed) << c.name << ": " << a.why;
        EXPECT_EQ(b.placed, c.b_placed) << c.name << ": " << b.why;
        const ToPlace& refused = !a.placed ? a : b;
        if (c.why) {
            EXPECT_EQ(refused.why.rfind(c.why, 0), 0u) << c.name << ": " << refused.why;
            EXPECT_FALSE(fs::exists(tmp / refused.staging)) << c.name;
        }
        // Every placed recording is whole in the tree and done in the
        // database; a refused one has neither.
        std::map<std::string, std::string> want;
        for (const ToPlace* p : {&a, &b})
            if (p->placed)
                for (const std::string& f : p->files) want["d/" + f] = f + "\n";
        std::map<std::string, std::string> tree = e2e::snapshot(tmp / "d");
        std::map<std::string, std::string> got;
        for (const auto& [name, bytes] : tree) got["d/" + name] = bytes;
        EXPECT_EQ(got, want) << c.name;
        int done = 0;
        for (const campaign::RecRow& r : db.recordings()) done += r.status == campaign::RecStatus::done;
        EXPECT_EQ(done, int(c.a_placed) + int(c.b_placed)) << c.name;
    }
}

}  // namespace

namespace {

// A staged file gone when its move is made (the staging folder removed
// under the run after the commit) fails the move, naming it, and what was
// moved goes back; a move made again after a kill skips only the files
// already at their destination.
TEST(Placement, AStagedFileGoneFailsItsMove) {
    e2e::TempDir tmp;
    const std::string staging = ".keldro-staging/main/job-1";
    const campaign::Move move{"d", staging, {"a.wfdisk", "a.SHZ", "a.SHN"}, {}};
    auto stage = [&](const std::vector<std::string>& files) {
        fs::create_directories(tmp / staging);
        for (const std::string& f : files) e2e::write_file(tmp / (staging + "/" + f), f + "\n");
    };
    fs::create_directories(tmp / "d");
    stage({"a.wfdisk", "a.SHZ"});
    campaign::Moved m = campaign::move_into_place(tmp.path(), {move}, true)[0];
    EXPECT_EQ(m.why,
              "Cannot move a.SHN to " + tmp / "d/a.SHN" + ": it is gone from " + tmp / staging);
    EXPECT_TRUE(m.undone);
    EXPECT_TRUE(e2e::snapshot(tmp / "d").empty());

    // Made again: a.SHZ is in place already, a.SHN in neither place.
    fs::remove_all(tmp / staging);
    stage({"a.wfdisk"});
    e2e::write_file(tmp / "d/a.SHZ", "a.SHZ\n");
    m = campaign::move_into_place(tmp.path(), {move}, false)[0];
    EXPECT_EQ(m.gone, tmp / "d/a.SHN");
    EXPECT_FALSE(
        e2e::exists(tmp / "d/a.wfdisk"));  // the wfdisc file last, never before its samples
}

}  // namespace
