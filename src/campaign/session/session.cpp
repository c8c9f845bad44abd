#include "campaign/session/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <map>
#include <functional>

#include "campaign/session/placement.h"
#include "wfdisc_read/wfdisc_read.h"
#include "campaign/session/tree.h"

namespace campaign {

namespace {

bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string list_of(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size() && i < 3; ++i) s += (i ? ", " : "") + names[i];
    if (names.size() > 3) s += " and " + std::to_string(names.size() - 3) + " more";
    return s;
}

// Whether a database of the campaign holds a line or ever held one (one
// that cannot be read counts: opening it tells what is wrong).
bool known(const std::string& root) {
    std::vector<std::string> names = shard_databases(root);
    names.push_back(db_name(0, 0));
    for (const std::string& name : names) {
        const DbContents c = db_contents(root + "/" + name);
        if (c.exists && (c.version < 0 || c.lines || c.line_changes > 0)) return true;
    }
    return false;
}

// The placement entries whose staging folder is still there: moves a run
// committed and has not (or not all) made. An entry whose folder is gone is
// a placement finished whose entry the next commit drops. Read within the
// transaction that reads the lines, it names the recordings whose lines
// that transaction sees and whose files are not all in place.
std::vector<Db::PlacementEntry> unfinished_placements(Db& db, const std::string& root) {
    std::vector<Db::PlacementEntry> out;
    for (Db::PlacementEntry& p : db.placements()) {
        const std::string kept =
            root + "/" + std::filesystem::path(p.staging).parent_path().string() + "/kept-" + std::to_string(p.recording);
        if (present(root + "/" + p.staging) || present(kept)) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace


// The recordings' wfdisc files of the tree below `root` (its staging folder
// left aside; links not followed), by output folder and stem; with `first`,
// the first one that it takes alone. Folders that cannot be read go into
// `errors`.
std::map<OutputKey, std::string> tree_wfdiscs(const std::string& root, std::vector<std::string>* errors,
                                        const std::function<bool(const std::string&)>& first) {
    namespace fs = std::filesystem;
    std::map<OutputKey, std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec && errors) errors->push_back("Cannot read folder " + root + ": " + ec.message());
    const fs::path staging = fs::path(root) / kStagingFolder;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code type_ec;
        const fs::file_status st = e.symlink_status(type_ec);
        if (fs::is_directory(st) && e.path() == staging) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = e.path().filename().string();
        if (!fs::is_regular_file(st) || name.size() <= std::strlen(kWfdiscSuffix) || !name.ends_with(kWfdiscSuffix))
            continue;
        if (first && !first(e.path().string())) continue;
        const std::string folder = e.path().parent_path().lexically_relative(root).string();
        found[{folder.empty() ? "." : folder, name.substr(0, name.size() - std::strlen(kWfdiscSuffix))}] =
            e.path().string();
        if (first) break;
    }
    if (ec && errors) errors->push_back("Cannot read the tree below " + root + ": " + ec.message());
    return found;
}

std::string lost_database(const std::string& root) {
    if (root.empty() || known(root)) return "";
    std::string holds;
    struct stat st;
    if (::stat((root + "/campaign.wfdisc").c_str(), &st) == 0 && st.st_size > 0) {
        holds = root + "/campaign.wfdisc has lines";
    } else {
        // A file of that name that holds no wfdisc line is not a recording's.
        const std::map<OutputKey, std::string> first = tree_wfdiscs(root, nullptr, [](const std::string& path) {
            try {
                return !css::read_wfdisc(path).lines.empty();
            } catch (const css::Error&) {
                return false;
            }
        });
        if (first.empty()) return "";
        holds = "such as " + first.begin()->second;
    }
    // A run that placed its first outputs since the look above has its row
    // committed by now.
    if (known(root)) return "";
    const std::string db = root + "/" + db_name(0, 0);
    const DbContents c = db_contents(db);
    const std::string state = !c.exists ? "is missing" : c.version == 0 ? "is empty" : "knows none of them";
    return "OUTROOT " + root + " holds converted recordings (" + holds + ") but its database " + db + " " + state +
           "; nothing was changed. keldro-batch rebuild " + root +
           " SOURCE... recreates the database from the tree and the recordings";
}

std::string linked_campaign_file(const std::string& root) {
    std::vector<std::string> names = {db_name(0, 0), db_name(0, 0) + std::string("-wal"),
                                      db_name(0, 0) + std::string("-shm"), "campaign.wfdisc", kStagingFolder};
    for (const std::string& s : shard_databases(root))
        for (const char* tail : {"", "-wal", "-shm"}) names.push_back(s + tail);
    const std::string staging = root + "/" + kStagingFolder;
    struct stat st;
    if (::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Every folder of the staging folder is a run's and every file in
        // them may be removed by a recovery: none may lead elsewhere.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(staging, ec)) {
            const std::string rel = std::string(kStagingFolder) + "/" + e.path().filename().string();
            names.push_back(rel);
            std::error_code ec2;
            if (e.is_directory(ec2) && !e.is_symlink(ec2))
                for (const auto& f : std::filesystem::directory_iterator(e.path(), ec2))
                    names.push_back(rel + "/" + f.path().filename().string());
        }
    }
    for (const std::string& n : names) {
        const std::string path = root + "/" + n;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return path + " is a link: the campaign's own files and folders are never links, and nothing is"
                          " read or changed through one; remove the link";
    }
    return "";
}

bool run_in_progress(const std::string& root) {
    const std::string lock = root + "/" + kStagingFolder + "/" + staging_name(0, 0) + "/" + kLockName;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A shared lock is refused only while a run holds it exclusive; taken,
    // it is given back at once.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

Session::Session(const SessionOptions& opt) : opt_(opt) {
    switch (opt_.use) {
    case Use::read: open_read(); break;
    case Use::write:
    case Use::shard: open_write(); break;
    case Use::dry_run: open_dry_run(); break;
    }
}

Session::~Session() {
    // A read session's snapshot ends with it.
    if (opt_.use == Use::read && db_) sqlite3_exec(db_->handle(), "COMMIT", nullptr, nullptr, nullptr);
}

void Session::check_links() {
    if (const std::string why = linked_campaign_file(root_); !why.empty()) throw SessionRefused(why, 1);
}

void Session::open_read() {
    root_ = real_path(opt_.root);
    if (root_.empty()) throw SessionRefused("Cannot open " + opt_.root + ": " + std::strerror(errno), 1);
    check_links();
    if (!opt_.metadata_only)
        if (const std::string lost = lost_database(root_); !lost.empty()) throw SessionRefused(lost, 1);
    const std::string path = root_ + "/" + db_name(0, 0);
    const DbContents c = db_contents(path);
    if (!c.exists) throw SessionRefused("No campaign database " + path, 1);
    if (c.version == 0) throw SessionRefused(path + " is empty: it holds no campaign", 1);
    db_ = std::make_unique<Db>(path, Db::Mode::read_only);
    // One snapshot for the whole session: what the command reads and the
    // placements left out are of the same committed state, whatever a run
    // beside it commits meanwhile.
    db_->exec("BEGIN");
    if (opt_.metadata_only) return;
    const std::vector<Db::PlacementEntry> moving = unfinished_placements(*db_, root_);
    if (!moving.empty() && !run_in_progress(root_)) {
        std::vector<std::string> sources;
        for (const Db::PlacementEntry& p : moving) sources.push_back(p.source);
        const std::string why = "a killed run left " + std::to_string(moving.size()) +
                                (moving.size() == 1 ? " recording" : " recordings") + " converted but not moved into place (" +
                                list_of(sources) + "); keldro-batch index " + root_ + " finishes them";
        if (!opt_.tolerate_pending) throw SessionRefused(why + "; nothing was read", 1);
        told_.push_back(why);
    }
    for (const Db::PlacementEntry& p : moving) unplaced_.insert(p.recording);
    // A forget killed after its commit: its recordings are gone from the
    // database, their files not yet from the tree (nor their lines from
    // campaign.wfdisc).
    if (const size_t n = db_->removals().size(); n > 0 && !run_in_progress(root_))
        told_.push_back("a killed run left " + std::to_string(n) + (n == 1 ? " file" : " files") +
                        " of forgotten recordings to remove; keldro-batch index " + root_ + " removes them");
    std::vector<std::string> shards = unfolded_shards(*db_, root_);
    if (!shards.empty()) {
        const std::string why = root_ + " holds " + std::to_string(shards.size()) +
                                (shards.size() == 1 ? " shard database" : " shard databases") +
                                " not yet folded into keldro.sqlite (" + list_of(shards) + "); keldro-batch index " +
                                root_ + " folds them in";
        if (!opt_.tolerate_pending) throw SessionRefused(why + "; nothing was read", 1);
        told_.push_back(why);
        pending_shards_ = std::move(shards);
    }
    held_types_ = db_->held_types();
}

void Session::open_write() {
    const bool shard = opt_.use == Use::shard;
    if (opt_.create) {
        if (const std::string why = make_folders(opt_.root); !why.empty()) throw SessionRefused(why, 1);
    }
    root_ = real_path(opt_.root);
    if (root_.empty()) throw SessionRefused("Cannot open " + opt_.root + ": " + std::strerror(errno), 1);
    check_links();
    if (const std::string lost = lost_database(root_); !lost.empty()) throw SessionRefused(lost, 1);
    const std::string main_db = root_ + "/" + db_name(0, 0);
    // Shard runs alone make no keldro.sqlite: folding them does.
    if (!opt_.create && !present(main_db) && (shard || shard_databases(root_).empty()))
        throw SessionRefused("No campaign database " + main_db, 1);
    std::string why;
    if (!lock_.take(root_, shard ? opt_.shard_k : 0, shard ? opt_.shard_n : 0, opt_.stop, why)) {
        const int sig = opt_.stop ? opt_.stop->load() : 0;
        throw SessionRefused(sig ? "" : why, sig ? 128 + sig : 1);
    }
    // Checked again under the lock: a link planted while the lock was
    // awaited is not followed either.
    check_links();
    const std::string path = root_ + "/" + (shard ? db_name(opt_.shard_k, opt_.shard_n) : db_name(0, 0));
    db_ = std::make_unique<Db>(path);
    const std::string staging = shard ? staging_name(opt_.shard_k, opt_.shard_n) : staging_name(0, 0);
    Recovery recovered = recover(*db_, root_, root_ + "/" + kStagingFolder + "/" + staging, kLockName);
    told_ = std::move(recovered.told);
    not_recovered_ = std::move(recovered.failed);
    if (shard) {
        held_types_ = know_campaign(*db_, root_, opt_.shard_k, opt_.shard_n);
        return;
    }
    remove_leftovers(*db_, root_, told_);
    why = fold_shards(*db_, root_, told_);
    if (!why.empty()) throw SessionRefused(why, 1);
    held_types_ = db_->held_types();
}

void Session::open_dry_run() {
    const bool shard = opt_.shard_n > 0;
    root_ = real_path(opt_.root);
    if (root_.empty()) {
        // Nothing is created: a campaign not yet there is an empty one.
        if (!opt_.create) throw SessionRefused("Cannot open " + opt_.root + ": " + std::strerror(errno), 1);
        db_ = std::make_unique<Db>(":memory:");
        return;
    }
    check_links();
    if (const std::string lost = lost_database(root_); !lost.empty()) throw SessionRefused(lost, 1);
    const std::string path = root_ + "/" + (shard ? db_name(opt_.shard_k, opt_.shard_n) : db_name(0, 0));
    if (!opt_.create && !present(root_ + "/" + db_name(0, 0)))
        throw SessionRefused("No campaign database " + root_ + "/" + db_name(0, 0), 1);
    db_ = present(path) ? std::make_unique<Db>(path, Db::Mode::copy) : std::make_unique<Db>(":memory:");
    for (const Db::PlacementEntry& p : unfinished_placements(*db_, root_))
        told_.push_back("Would finish moving the outputs of " + p.source + " into place first");
    if (const size_t n = db_->removals().size(); n > 0)
        told_.push_back("Would remove first the " + std::to_string(n) + (n == 1 ? " file" : " files") +
                        " a killed run had forgotten");
    if (shard) {
        held_types_ = know_campaign(*db_, root_, opt_.shard_k, opt_.shard_n);
        return;
    }
    fold_shards_into_copy(*db_, root_, told_);
    held_types_ = db_->held_types();
}

}  // namespace campaign
