/*
 * Puts converted recordings in place so that a run killed at any step can be completed.
 * commit_placements stores the rows together with an entry for each staging folder, then
 * move_into_place renames the files out of those folders, and the entries are dropped with the
 * next commit or by forget_placements. recover goes through entries still there, repeats their
 * moves and clears the rest of the staging folder. The placements table is what links these steps,
 * so an entry must be committed before its files move and dropped only after they are in place.
 */
#include "campaign/store.h"
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

namespace campaign {

std::string make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return "Cannot create folder " + path + ": " + ec.message();
    return "";
}

// Errors are dropped, so a caller cannot tell from this call whether anything was left behind.
void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}


std::string write_atomically(const std::string& path, const std::string& text) {
    int r = replace_file(path, [&](int fd) { return write_fully(fd, text.data(), text.size()); });
    return r == 0 ? "" : "Cannot write " + path + ": " + std::strerror(-r);
}

// Tries without blocking first, so that the notice is printed only when there is a wait. With
// `stop` null, or still 0, an interrupted wait starts again.
int lock_runs(const std::string& lock_path, const std::atomic<int>* stop, std::string& why,
              const std::string& notice) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "Cannot open " + lock_path + ": " + std::strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (!notice.empty()) {
        std::fputs(notice.c_str(), stdout);
        std::fflush(stdout);
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR || (stop && stop->load() != 0)) {
            // The message is built before close, which may change errno.
            why = errno == EINTR ? "stopped while waiting for " + lock_path
                                 : "Cannot lock " + lock_path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

std::vector<std::string> output_files(const std::string& stem, const std::vector<wfdisc>& lines) {
    std::vector<std::string> out = {stem + ".wfdisk"};
    for (const wfdisc& w : lines) out.emplace_back(w.dfile);
    out.push_back(stem + kMseedSuffix);
    return out;
}

std::vector<std::string> output_files(const std::string& stem, const std::vector<WfRow>& lines) {
    std::vector<wfdisc> w;
    for (const WfRow& r : lines) w.push_back(r.w);
    return output_files(stem, w);
}

// A move passes through three stages: renames, removal of obsolete files, and the folder sync. The
// first failure is kept in `why` and bars the later removals for that move, while the other moves
// go on. The destination folders must already exist, as rename does not create them.
std::vector<std::string> move_into_place(const std::string& root, const std::vector<Move>& moves) {
    std::vector<std::string> why(moves.size());
    std::map<std::string, std::vector<size_t>> folders;  // destination -> its moves
    for (size_t i = 0; i < moves.size(); ++i) {
        const Move& m = moves[i];
        const std::string dest = m.outdir == "." ? root : root + "/" + m.outdir;
        for (const std::string& f : m.files) {
            const std::string from = root + "/" + m.staging + "/" + f, to = dest + "/" + f;
            // A file no longer in staging is passed over: it was moved by an earlier attempt, or
            // never written, like an optional miniSEED file. This is what lets a half-made move be
            // repeated.
            if (::access(from.c_str(), F_OK) == 0 && ::rename(from.c_str(), to.c_str()) != 0) {
                why[i] = "Cannot move " + f + " to " + to + ": " + std::strerror(errno);
                break;
            }
        }
        // Earlier outputs go only once every rename of this move has succeeded. One that is
        // already gone (ENOENT) is no error, again so that the move can be repeated.
        for (const std::string& f : m.obsolete) {
            const std::string gone = dest + "/" + f;
            if (why[i].empty() && ::unlink(gone.c_str()) != 0 && errno != ENOENT)
                why[i] = "Cannot remove " + gone + ": " + std::strerror(errno);
        }
        folders[dest].push_back(i);
    }
    // Grouping by destination means 50 recordings placed in one folder cost one sync. A failed
    // sync marks each of them that has no earlier reason.
    for (const auto& [dest, which] : folders) {
        int r = sync_dir(dest);
        for (size_t i : which)
            if (r != 0 && why[i].empty()) why[i] = "Cannot sync folder " + dest + ": " + std::strerror(-r);
    }
    // Staging folders go last, after the renames have been synced; a failed move keeps its folder
    // for recover.
    for (size_t i = 0; i < moves.size(); ++i)
        if (why[i].empty()) remove_tree(root + "/" + moves[i].staging);
    return why;
}

namespace {

// Clears the list it is given, so a caller that may still roll back passes a copy.
void drop(Db& db, std::vector<int64_t>& finished) {
    Stmt del(db.handle(), "DELETE FROM placements WHERE recording=?1");
    for (int64_t id : finished) {
        del.bind(1, id);
        del.run();
        del.reset();
    }
    finished.clear();
}

}  // namespace

// Either all rows, lines and entries of the group are stored or none; on an exception `finished`
// keeps its ids, so they can be dropped by a later call. Each row needs its id set beforehand, as
// lines and entry refer to it.
void commit_placements(Db& db, std::vector<Placement>& group, std::vector<int64_t>& finished) {
    db.begin();
    try {
        std::vector<int64_t> dropped = finished;
        // Dropping comes before inserting: a recording that is both in `finished` and in `group`
        // would otherwise lose its new entry.
        drop(db, dropped);
        Stmt entry(db.handle(), "INSERT OR REPLACE INTO placements(recording, staging, obsolete) VALUES(?1, ?2, ?3)");
        for (Placement& p : group) {
            // The caller's lines are const, so the folder is filled in on a copy.
            std::vector<wfdisc> stored = *p.lines;
            for (wfdisc& w : stored) set_field(w.dir, p.row->outdir);
            db.put(*p.row);
            db.put_lines(p.row->id, stored);
            // The obsolete names are stored as a JSON array, which recover parses back.
            entry.bind(1, p.row->id).bind(2, p.move.staging).bind(3, nlohmann::json(p.move.obsolete).dump()).run();
            entry.reset();
        }
        db.commit();
        finished.clear();
    } catch (...) {
        db.rollback();
        throw;
    }
}

// Opens no transaction of its own.
void forget_placements(Db& db, std::vector<int64_t>& finished) { drop(db, finished); }

// The caller should hold the lock of the runs using `staging_dir`, because everything there that
// no failed placement needs is deleted, including a conversion still being written.
Recovery recover(Db& db, const std::string& root, const std::string& staging_dir, const std::string& lock_name) {
    Recovery done;
    std::vector<std::string>& told = done.told;
    std::set<std::string> keep;  // staging folders of moves still to be made
    struct Pending {
        int64_t id;
        std::string staging, obsolete, source, outdir, stem;
    };
    // All entries are read before any is worked on, as the loop below deletes and updates rows of
    // the same table.
    std::vector<Pending> pending;
    {
        Stmt s(db.handle(),
               "SELECT p.recording, p.staging, p.obsolete, r.source, r.outdir, r.stem FROM placements p"
               " JOIN recordings r ON r.id = p.recording ORDER BY p.recording");
        while (s.step()) pending.push_back({s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
    }
    for (const Pending& p : pending) {
        std::vector<std::string> obsolete = nlohmann::json::parse(p.obsolete).get<std::vector<std::string>>();
        // A failed move's folder gets a name of its own, so that no new
        // conversion takes it; a run killed between that rename and the
        // update of the entry left the entry with the old name.
        std::string staging = p.staging;
        // For recording 7 staged in ".keldro-staging/main/5" this gives
        // ".keldro-staging/main/kept-7".
        const std::string kept = std::filesystem::path(p.staging).parent_path().string() + "/kept-" + std::to_string(p.id);
        struct stat st;
        if (::stat((root + "/" + staging).c_str(), &st) != 0 && ::stat((root + "/" + kept).c_str(), &st) == 0)
            staging = kept;
        const std::string why =
            move_into_place(root, {{p.outdir, staging, output_files(p.stem, db.lines_of(p.id)), obsolete}})[0];
        // The entry goes only after the move has succeeded; a run killed in between finds it again
        // and repeats a move that has nothing left to do.
        if (why.empty()) {
            Stmt(db.handle(), "DELETE FROM placements WHERE recording=?1").bind(1, p.id).run();
            told.push_back("Recovered: finished moving the outputs of " + p.source + " into place");
            continue;
        }
        // If this rename fails, `staging` stays as it was, so the entry, the `keep` set and the
        // message all name the folder where the files really are.
        if (staging != kept && ::rename((root + "/" + staging).c_str(), (root + "/" + kept).c_str()) == 0) staging = kept;
        if (staging != p.staging)
            Stmt(db.handle(), "UPDATE placements SET staging=?2 WHERE recording=?1").bind(1, p.id).bind(2, staging).run();
        // Only the last part of the path is kept, since the sweep below compares it with bare
        // names from readdir.
        keep.insert(std::filesystem::path(staging).filename().string());
        done.failed.push_back({p.source, why + "; its converted files are kept in " + root + "/" + staging +
                                             " and a later run moves them"});
    }
    int removed = 0;
    if (DIR* d = opendir(staging_dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != lock_name && !keep.count(n)) names.push_back(n);
        }
        closedir(d);
        for (const std::string& n : names) {
            remove_tree(staging_dir + "/" + n);
            ++removed;
        }
    }
    if (removed > 0)
        told.push_back("Recovered: removed " + std::to_string(removed) +
                       (removed == 1 ? " unfinished conversion" : " unfinished conversions") + " from " +
                       staging_dir);
    return done;
}

// realpath allocates the result, which is copied and freed here. Any failure gives "", not only a
// missing path.
std::string real_path(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string s = r;
    std::free(r);
    return s;
}

}  // namespace campaign
