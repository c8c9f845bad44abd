// Where the reports of keldro-batch may be written: convert --report,
// cut --report, report --out and serve --log refuse the same paths, with
// status 2 and nothing written, and replace only reports they wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

std::string batch() { return KELDRO_BATCH_EXE; }

e2e::RunResult batch_run(std::vector<std::string> args) {
    args.insert(args.begin(), batch());
    return e2e::run(args);
}

// A report path given to each of the options; `not_ours` ends the refusal
// of an existing file that is not of their kind.
struct Option {
    const char* name;
    bool page;
    std::vector<std::string> (*args)(const e2e::TempDir& tmp, const std::string& path);
    const char* not_ours;
};

const Option kOptions[] = {
    {"--report", false,
     [](const e2e::TempDir& tmp, const std::string& p) -> std::vector<std::string> {
         return {"convert", tmp / "src", "--out", tmp / "out", "--report", p};
     },
     " exists and is not a keldro-batch report"},
    {"--report", false,
     [](const e2e::TempDir& tmp, const std::string& p) -> std::vector<std::string> {
         return {"cut", tmp / "out", "--start", "2026-03-01T01:00:00", "--end", "2026-03-01T01:00:30", "--out",
                 tmp / "win", "--report", p};
     },
     " exists and is not a keldro-batch report"},
    {"--out", true,
     [](const e2e::TempDir& tmp, const std::string& p) -> std::vector<std::string> {
         return {"report", tmp / "out", "--out", p};
     },
     " exists and is not a page keldro-batch report wrote"},
    // The access log is appended to, and refused before the server starts.
    {"--log", true,
     [](const e2e::TempDir& tmp, const std::string& p) -> std::vector<std::string> {
         return {"serve", tmp / "out", "--listen", "127.0.0.1:0", "--log", p};
     },
     " exists and is not an access log keldro-batch serve wrote"},
};

class ReportPath : public ::testing::Test {
protected:
    void SetUp() override {
        ruvagen::RecordingDesc d = ruvagen::sample_preset();
        d.blocks = 20;
        fs::create_directories(tmp_ / "src/S1");
        ASSERT_EQ(ruvagen::write_file(d, tmp_ / "src/S1/a.rvd"), 0);
        d.hour = 1;
        ASSERT_EQ(ruvagen::write_file(d, tmp_ / "src/S1/b.dat"), 0);
        const e2e::RunResult r =
            batch_run({"convert", tmp_ / "src", "--out", tmp_ / "out", "--match", "*.rvd", "--match", "*.dat"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    e2e::TempDir tmp_;
};

TEST_F(ReportPath, CampaignFilesRecordingsDevicesFoldersAndOthersFilesAreRefused) {
    // A sample file whose recording is done but which is gone from the tree
    // is still that recording's: only the database tells.
    ASSERT_EQ(::unlink((tmp_ / "out/S1/a.SHN").c_str()), 0);
    e2e::write_file(tmp_ / "notes.json", "my notes\n");
    e2e::write_file(tmp_ / "page.html", "<!DOCTYPE html>\n<html><body>my page</body></html>\n");
    e2e::write_file(tmp_ / "old.json", "{\"written_by\": \"keldro-batch\", \"exit_status\": 0}\n");
    fs::create_symlink(tmp_ / "old.json", tmp_ / "link.json");
    ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0644), 0);
    const std::string own = " is one of the campaign's own files", output = " is an output of a recording of the campaign";
    // page_why: for report --out and serve --log, when it differs; kNotOurs
    // stands for the option's own refusal of a file not of its kind.
    const std::string kNotOurs = "(not ours)";
    struct Case {
        std::string path, why, page_why;
    };
    const Case cases[] = {
        {tmp_ / "out/keldro.sqlite", own, ""},
        {tmp_ / "out/keldro.sqlite-wal", own, ""},
        {tmp_ / "out/keldro-1-of-2.sqlite", own, ""},
        {tmp_ / "out/lock", own, ""},
        {tmp_ / "out/campaign.wfdisc", own, ""},
        {tmp_ / "out/campaign.xml", own, ""},
        {tmp_ / "out/.keldro-staging/r.json", own, ""},
        {tmp_ / "out/S1/../S1/a.SHZ", output, ""},
        {tmp_ / "out/S1/a.SHN", output, ""},
        {tmp_ / "out/S1/a.wfdisk", output, ""},
        {tmp_ / "out/S1/b.BHZ", output, ""},
        {tmp_ / "src/S1/a.rvd", " has the name of a recording", ""},
        {tmp_ / "src/S1/b.dat", " is a recording of the campaign", ""},
        {"/dev/null", " is not a regular file (a device, pipe or socket)", ""},
        {tmp_ / "fifo", " is not a regular file (a device, pipe or socket)", ""},
        {tmp_ / "out/S1", " is a folder", ""},
        {tmp_ / "link.json", " is a symbolic link", ""},
        {tmp_ / "notes.json", kNotOurs, ""},
        {tmp_ / "page.html", kNotOurs, ""},
        {tmp_ / "old.json", "", kNotOurs},
    };
    const auto before = e2e::snapshot(tmp_.path());
    for (const Option& o : kOptions) {
        for (const Case& c : cases) {
            std::string why = o.page && !c.page_why.empty() ? c.page_why : c.why;
            if (why == kNotOurs) why = o.not_ours;
            if (why.empty()) continue;
            const std::vector<std::string> args = o.args(tmp_, c.path);
            SCOPED_TRACE(args[0] + " " + o.name + " " + c.path);
            const e2e::RunResult r = batch_run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "keldro-batch: " + std::string(o.name) + " " + c.path + why + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp_.path())), "");
        }
    }
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(fs::is_symlink(tmp_ / "link.json"));
}

// Each writer marks what it writes, and a report of ours is replaced by the
// next run of any of them that writes its kind.
TEST_F(ReportPath, ReportsOfOursAreReplaced) {
    e2e::write_file(tmp_ / "before-the-mark.json", "{\"exit_status\": 1, \"skipped\": 0}\n");
    for (const std::string& path : {tmp_ / "r.json", tmp_ / "before-the-mark.json"}) {
        for (const Option& o : kOptions) {
            if (o.page) continue;
            SCOPED_TRACE(o.args(tmp_, path)[0] + " " + path);
            fs::remove_all(tmp_ / "win");
            const e2e::RunResult r = batch_run(o.args(tmp_, path));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(e2e::read_file(path).find("\"written_by\": \"keldro-batch\""), std::string::npos);
        }
    }
    for (int k = 0; k < 2; ++k) {
        const e2e::RunResult r = batch_run(kOptions[2].args(tmp_, tmp_ / "r.html"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(e2e::read_file(tmp_ / "r.html").find("<meta name=\"generator\" content=\"keldro-batch report\">"),
                  std::string::npos);
    }
}

}  // namespace
