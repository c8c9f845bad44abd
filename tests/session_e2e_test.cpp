// Every keldro-batch command in every state a campaign can be found in: a
// campaign is opened one way by all of them, so each state gives every
// command the same answer (refused with the same message, or finished first
// by the writing ones), and the reading commands leave the tree as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string batch() { return KELDRO_BATCH_EXE; }

void gen(const std::string& path, const std::string& station, int day) {
    ruvagen::RecordingDesc d = e2e::three_channel_desc();
    d.station = station;
    d.day = day;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(ruvagen::write_file(d, path), 0);
}

void sql(const std::string& db, const std::string& text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

e2e::RunResult kb(const std::vector<std::string>& args, const e2e::RunOptions& opt = {}) {
    std::vector<std::string> argv = {batch()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv, opt);
}

// A converted campaign of three recordings (two stations), in tmp/out.
void converted(const e2e::TempDir& tmp) {
    gen(tmp / "src/S1/day1/a.rvd", "S1", 1);
    gen(tmp / "src/S1/day2/b.rvd", "S1", 2);
    gen(tmp / "src/S2/day1/c.rvd", "S2", 1);
    const e2e::RunResult r = kb({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// The state a convert killed between its commit and its moves leaves: the
// files of S1/day2/b still staged, its placement recorded.
void killed_after_commit(const e2e::TempDir& tmp) {
    converted(tmp);
    const std::string out = tmp / "out", staged = out + "/.keldro-staging/main/job-3";
    fs::create_directories(staged);
    for (const char* f : {"b.wfdisk", "b.Z", "b.N", "b.E"}) fs::rename(out + "/S1/day2/" + f, staged + "/" + f);
    sql(out + "/keldro.sqlite",
        "INSERT INTO placements SELECT id, '.keldro-staging/main/job-3', '[]' FROM recordings WHERE rel = "
        "'S1/day2/b.rvd'");
}

// A shard run converted a new recording and no index folded it yet.
void unfolded_shard(const e2e::TempDir& tmp) {
    converted(tmp);
    gen(tmp / "src/S2/day2/d.rvd", "S2", 2);
    const e2e::RunResult r = kb({"convert", tmp / "src", "--out", tmp / "out", "-q", "--shard", "1/1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(e2e::exists(tmp / "out/keldro-1-of-1.sqlite"));
}

// The database cut to nothing, the converted tree still there.
void lost_database(const e2e::TempDir& tmp) {
    converted(tmp);
    const std::string db = tmp / "out/keldro.sqlite";
    fs::resize_file(db, 0);
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
}

// The staging folder planted as a link to a folder holding files of its own.
void staging_link(const e2e::TempDir& tmp) {
    converted(tmp);
    fs::remove_all(tmp / "out/.keldro-staging");
    fs::create_directories(tmp / "victim/main");
    e2e::write_file(tmp / "victim/main/precious", "keep me");
    fs::create_symlink(tmp / "victim", tmp / "out/.keldro-staging");
}

// Everything below `dir` but SQLite's side files, whose coming and going is
// SQLite's own.
Files tree(const std::string& dir) {
    Files f;
    for (auto& [name, bytes] : e2e::snapshot(dir))
        if (!name.ends_with("-wal") && !name.ends_with("-shm")) f[name] = bytes;
    return f;
}

struct Command {
    const char* name;
    std::function<std::vector<std::string>(const e2e::TempDir&)> args;
    bool reads;  // a reading command: it changes nothing in OUTROOT
};

const std::vector<Command>& commands() {
    static const std::vector<Command> c = {
        {"status", [](const e2e::TempDir& t) { return std::vector<std::string>{"status", t / "out"}; }, true},
        {"gaps", [](const e2e::TempDir& t) { return std::vector<std::string>{"gaps", t / "out"}; }, true},
        {"timing", [](const e2e::TempDir& t) { return std::vector<std::string>{"timing", t / "out"}; }, true},
        {"quality", [](const e2e::TempDir& t) { return std::vector<std::string>{"quality", t / "out"}; }, true},
        {"coverage",
         [](const e2e::TempDir& t) {
             return std::vector<std::string>{"coverage", t / "out", "--out", t / "cov.png"};
         },
         true},
        {"report",
         [](const e2e::TempDir& t) {
             return std::vector<std::string>{"report", t / "out", "--out", t / "report.html"};
         },
         true},
        {"cut",
         [](const e2e::TempDir& t) {
             return std::vector<std::string>{"cut",     t / "out", "--start", "2000-03-01T00:00:00",
                                             "--end",   "2000-03-03T00:00:00", "--out", t / "cut"};
         },
         true},
        {"dry run",
         [](const e2e::TempDir& t) {
             return std::vector<std::string>{"convert", t / "src", "--out", t / "out", "--dry-run"};
         },
         true},
        {"export-sds",
         [](const e2e::TempDir& t) { return std::vector<std::string>{"export-sds", t / "out", t / "sds", "--network", "XX"}; }, false},
        {"index", [](const e2e::TempDir& t) { return std::vector<std::string>{"index", t / "out"}; }, false},
        {"convert",
         [](const e2e::TempDir& t) { return std::vector<std::string>{"convert", t / "src", "--out", t / "out"}; },
         false},
    };
    return c;
}

// What a command gives in one state: its status and a text its output or
// its messages hold.
struct Want {
    int status;
    std::string text;
};

void each_command(const std::function<void(const e2e::TempDir&)>& make,
                  const std::function<Want(const Command&, const std::string& root)>& want,
                  const std::function<void(const Command&, const e2e::TempDir&)>& after = nullptr) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        e2e::TempDir tmp;
        make(tmp);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string root = fs::canonical(tmp / "out").string();
        const Files before = tree(tmp / "out");
        const e2e::RunResult r = kb(c.args(tmp));
        const Want w = want(c, root);
        EXPECT_EQ(r.status, w.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(w.text), std::string::npos) << "want: " << w.text << "\n" << r.out << r.err;
        if (c.reads) {
            EXPECT_EQ(e2e::folder_changes(before, tree(tmp / "out")), "");
        }
        if (after) after(c, tmp);
    }
}

TEST(Session, ADoneCampaignIsReadByEveryCommandAndReadsChangeNothing) {
    each_command(converted, [](const Command& c, const std::string&) {
        const std::string name = c.name;
        if (name == "status") return Want{0, "done"};
        if (name == "dry run") return Want{0, "Dry run: 0 to convert, 3 skipped, 0 changed, 0 conflicts"};
        if (name == "convert") return Want{0, "0 converted, 3 skipped"};
        if (name == "export-sds") return Want{0, "Exported 3 recordings"};
        if (name == "index") return Want{0, "campaign.wfdisc: 9 lines"};
        return Want{0, ""};
    });
}

TEST(Session, AConvertKilledAfterItsCommitIsFinishedByWritersAndRefusedByReaders) {
    each_command(
        killed_after_commit,
        [](const Command& c, const std::string& root) {
            const std::string name = c.name;
            const std::string refused = "a killed run left 1 recording converted but not moved into place (" +
                                        fs::path(root).parent_path().string() + "/src/S1/day2/b.rvd); keldro-batch index " +
                                        root + " finishes them";
            if (name == "status") return Want{1, "warning: " + refused};
            if (name == "dry run") return Want{0, "Would finish moving the outputs of"};
            if (name == "export-sds") return Want{0, "Exported 3 recordings"};
            if (name == "index") return Want{0, "Recovered: finished moving the outputs of"};
            if (name == "convert") return Want{0, "Recovered: finished moving the outputs of"};
            return Want{1, refused + "; nothing was read"};
        },
        [](const Command& c, const e2e::TempDir& tmp) {
            // A writer put the staged files in place before anything else.
            if (!c.reads) {
                EXPECT_TRUE(e2e::exists(tmp / "out/S1/day2/b.wfdisk"));
                EXPECT_FALSE(e2e::exists(tmp / "out/.keldro-staging/main/job-3"));
            }
        });
}

TEST(Session, ShardDatabasesAreFoldedByWritersPredictedByADryRunAndNamedToReaders) {
    each_command(
        unfolded_shard,
        [](const Command& c, const std::string& root) {
            const std::string name = c.name;
            const std::string named = root + " holds 1 shard database not yet folded into keldro.sqlite"
                                             " (keldro-1-of-1.sqlite); keldro-batch index " + root + " folds them in";
            if (name == "status") return Want{1, "warning: " + named};
            // The dry run sees what the real run sees: the shard's recording
            // merged, nothing to convert and no conflict.
            if (name == "dry run") return Want{0, "Would merge keldro-1-of-1.sqlite"};
            if (name == "export-sds") return Want{0, "Exported 4 recordings"};
            if (name == "index") return Want{0, "campaign.wfdisc: 12 lines"};
            if (name == "convert") return Want{0, "0 converted, 4 skipped"};
            return Want{1, named + "; nothing was read"};
        },
        [](const Command& c, const e2e::TempDir& tmp) {
            if (!c.reads) {
                EXPECT_FALSE(e2e::exists(tmp / "out/keldro-1-of-1.sqlite"));
            }
        });
}

TEST(Session, ALostDatabaseIsToldByEveryCommandAndNothingIsWritten) {
    each_command(
        lost_database,
        [](const Command&, const std::string& root) {
            return Want{1, "OUTROOT " + root + " holds converted recordings (" + root +
                               "/campaign.wfdisc has lines) but its database " + root +
                               "/keldro.sqlite is empty; nothing was changed. keldro-batch rebuild " + root};
        },
        [](const Command&, const e2e::TempDir& tmp) {
            EXPECT_EQ(fs::file_size(tmp / "out/keldro.sqlite"), 0u);
            EXPECT_FALSE(e2e::exists(tmp / "sds"));
        });
}

TEST(Session, AStagingFolderThatIsALinkIsNeverFollowed) {
    each_command(
        staging_link,
        [](const Command&, const std::string& root) {
            return Want{1, root + "/.keldro-staging is a link: the campaign's own files and folders are never links"};
        },
        [](const Command&, const e2e::TempDir& tmp) {
            EXPECT_EQ(e2e::read_file(tmp / "victim/main/precious"), "keep me");
            EXPECT_EQ(e2e::snapshot(tmp / "victim").size(), 1u);
        });
}

// An output folder planted as a link: the recording that would be placed
// through it fails alone, and nothing is written where the link leads.
TEST(Session, AnOutputFolderThatIsALinkIsNeverWrittenThrough) {
    e2e::TempDir tmp;
    converted(tmp);
    fs::rename(tmp / "out/S2", tmp / "elsewhere");
    fs::create_symlink(tmp / "elsewhere", tmp / "out/S2");
    const Files before = e2e::snapshot(tmp / "elsewhere");
    gen(tmp / "src/S2/day3/e.rvd", "S2", 3);
    const e2e::RunResult r = kb({"convert", tmp / "src", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("output folder " + fs::canonical(tmp / "out").string() + "/S2 is a link"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "elsewhere")), "");
}

TEST(Session, AFolderWithoutACampaignIsNoCampaign) {
    each_command(
        [](const e2e::TempDir& tmp) {
            gen(tmp / "src/S1/day1/a.rvd", "S1", 1);
            fs::create_directories(tmp / "out");
        },
        [](const Command& c, const std::string& root) {
            const std::string name = c.name;
            if (name == "convert") return Want{0, "1 converted"};
            if (name == "dry run") return Want{0, "Dry run: 1 to convert"};
            return Want{1, "No campaign database " + root + "/keldro.sqlite"};
        },
        [](const Command& c, const e2e::TempDir& tmp) {
            if (std::string(c.name) != "convert") {
                EXPECT_TRUE(e2e::snapshot(tmp / "out").empty());
            }
        });
}

// A read-only archive (a folder and files the user cannot write): every
// reading command reads it and creates nothing, not even a lock file.
TEST(Session, EveryReadingCommandWorksOnAReadOnlyArchive) {
    e2e::TempDir tmp;
    converted(tmp);
    // SQLite's side files of the last writer go with its checkpoint.
    ASSERT_EQ(kb({"index", tmp / "out"}).status, 0);
    const Files before = e2e::snapshot(tmp / "out");
    std::vector<std::string> folders;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "out"))
        if (e.is_directory()) folders.push_back(e.path().string());
    folders.push_back(tmp / "out");
    for (const std::string& f : folders) ASSERT_EQ(chmod(f.c_str(), 0555), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    e2e::RunOptions opt;
    opt.unprivileged = true;
    for (const Command& c : commands()) {
        if (!c.reads || std::string(c.name) == "dry run") continue;
        SCOPED_TRACE(c.name);
        const e2e::RunResult r = kb(c.args(tmp), opt);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("readonly"), std::string::npos) << r.err;
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");
    }
    for (const std::string& f : folders) chmod(f.c_str(), 0755);
}

// Only the session constructs the campaign's database handle: no other file
// of the campaign layer or of the programs makes a Db of its own (rebuild,
// which makes a new database, and the shard databases' folding aside).
TEST(Session, OnlyTheSessionOpensTheCampaignDatabase) {
    const fs::path source(KELDRO_SOURCE_DIR);
    const std::vector<std::string> allowed = {"session.cpp", "rebuild.cpp", "shards.cpp", "db.cpp"};
    std::vector<std::string> found;
    for (const fs::path& dir : {source / "src", source / "apps"}) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || (e.path().extension() != ".cpp" && e.path().extension() != ".h")) continue;
            const std::string name = e.path().filename().string();
            if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                if (line.find_first_not_of(' ') != std::string::npos &&
                    line.compare(line.find_first_not_of(' '), 2, "//") == 0)
                    continue;
                const size_t at = line.find("Db ");
                const bool constructs = (at != std::string::npos && (at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]))) &&
                                         line.find('(', at) != std::string::npos && line.find("Db& ") == std::string::npos &&
                                         line.find("&") == std::string::npos) ||
                                        line.find("make_unique<Db>") != std::string::npos ||
                                        line.find("Db::Mode::") != std::string::npos;
                if (constructs) found.push_back(e.path().lexically_relative(source).string() + ":" + std::to_string(n) + ": " + line);
            }
        }
    }
    std::string list;
    for (const std::string& f : found) list += f + "\n";
    EXPECT_EQ(list, "");
}

}  // namespace
