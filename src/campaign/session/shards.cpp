#include "campaign/session/shards.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "campaign/session/placement.h"
#include "campaign/session/tree.h"
#include "campaign/session/tree.h"

namespace campaign {

namespace {

struct ShardFile {
    std::string name;
    int k = 0, n = 0;
};

// The shard databases of OUTROOT, in name order.
std::vector<ShardFile> shard_files(const std::string& root) {
    std::vector<ShardFile> shards;
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) {
            int k = 0, n = 0;
            char tail[8] = {};
            std::string name = e->d_name;
            if (std::sscanf(name.c_str(), "keldro-%d-of-%d.%7s", &k, &n, tail) == 3 && name == db_name(k, n) &&
                k >= 1 && k <= n)
                shards.push_back({name, k, n});
        }
        closedir(d);
    }
    std::sort(shards.begin(), shards.end(), [](const ShardFile& a, const ShardFile& b) { return a.name < b.name; });
    return shards;
}

bool present(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The chanids of `from`'s channel epochs, added to `to` where it has none
// of that id (the runs of one campaign number its epochs alike, so an id
// names the same epoch in both).
void take_chanids(Db& to, Db& from) {
    // A database of an older version read as it is has none.
    Stmt has(from.handle(), "SELECT 1 FROM sqlite_master WHERE type='table' AND name='chanids'");
    if (!has.step()) return;
    Stmt read(from.handle(), "SELECT chanid, sta, chan, recsta, ondate FROM chanids");
    Stmt add(to.handle(), "INSERT OR IGNORE INTO chanids(chanid, sta, chan, recsta, ondate) VALUES(?1,?2,?3,?4,?5)");
    while (read.step()) {
        add.bind(1, read.i64(0)).bind(2, read.text(1)).bind(3, read.text(2));
        if (read.is_null(3))
            add.bind_null(4);
        else
            add.bind(4, read.text(3));
        add.bind(5, read.real(4)).run();
        add.reset();
    }
}

// Stores a row of another database in `db` with its lines and what its
// block headers say, unless `db` holds a state as new (`took` false);
// returns the id it has in `db`. Lines keep the wfids `db` gave them
// (Db::put_lines).
int64_t take_row(Db& db, RecRow row, const std::vector<WfRow>& lines, const BlockHealth& health, bool& took) {
    RecRow held;
    bool had = db.find(row.source, held);
    // A row of another path holding the same outputs is the same recording
    // (moved since): its outputs keep one row, never a second.
    if (!had && holds(row)) had = db.holder(row.outdir, row.stem, held);
    took = replaces(row, had ? &held : nullptr);
    if (!took) return held.id;
    row.id = had ? held.id : 0;  // the other database's ids mean nothing here
    db.put(row);
    std::vector<wfdisc> w;
    std::vector<double> calibs;  // the table's decimal values
    for (const WfRow& l : lines) {
        w.push_back(l.w);
        calibs.push_back(l.calib);
    }
    db.put_lines(row.id, w, calibs);
    put_block_health(db, row.id, health);
    return row.id;
}

// Copies the newer rows of a shard database into `db`, and the duplicates
// it found that `db` does not know as recordings.
void merge_shard(Db& db, Db& shard) {
    // The moves the shard saw first: the row of the path a recording had
    // takes its new path, as in an unsharded run, when it is still the
    // conversion the shard moved.
    for (const auto& [source, from] : shard.moves()) {
        RecRow moved, was, now;
        if (!shard.find(source, moved) || db.find(source, now) || !db.find(from, was)) continue;
        if (!holds(was) || was.outdir != moved.outdir || was.stem != moved.stem || was.xxh3 != moved.xxh3 ||
            was.converted_at != moved.converted_at)
            continue;
        was.source = moved.source;
        was.rel = moved.rel;
        was.mtime_ns = moved.mtime_ns;
        db.put(was);
        db.remove_duplicate(source);
    }
    take_chanids(db, shard);
    std::map<int64_t, std::string> source_of;  // the shard's ids -> sources
    for (const RecRow& r : shard.recordings()) {
        source_of[r.id] = r.source;
        bool took = false;
        const int64_t id = take_row(db, r, shard.lines_of(r.id), block_health_of(shard, r.id), took);
        if (took) put_quality(db, id, quality_of(shard, r.id));
        // Converted by the shard: no longer a copy of another recording.
        if (took && holds(r)) db.remove_duplicate(r.source);
    }
    for (DupRow d : shard.duplicates()) {
        RecRow original, known;
        if (db.find(d.source, known) || !db.find(source_of[d.original], original)) continue;
        d.original = original.id;
        db.put_duplicate(d);
    }
}

}  // namespace

int shard_of(const std::string& key, int n) {
    std::string low = key;
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return static_cast<int>(XXH3_64bits(low.data(), low.size()) % static_cast<uint64_t>(n)) + 1;
}

bool in_shard(const std::string& rel, int k, int n) {
    if (n == 0) return true;
    std::string outdir, stem;
    output_names(rel, outdir, stem);
    return shard_of(outdir + '\0' + stem, n) == k;
}

std::string db_name(int k, int n) {
    return n > 0 ? "keldro-" + std::to_string(k) + "-of-" + std::to_string(n) + ".sqlite" : "keldro.sqlite";
}

std::string staging_name(int k, int n) { return n > 0 ? std::to_string(k) + "-of-" + std::to_string(n) : "main"; }

std::vector<std::string> shard_databases(const std::string& root) {
    std::vector<std::string> names;
    for (const ShardFile& f : shard_files(root)) names.push_back(f.name);
    return names;
}

RunLock::~RunLock() {
    if (shard_fd_ >= 0) ::close(shard_fd_);
    if (campaign_fd_ >= 0) ::close(campaign_fd_);
}

bool RunLock::take(const std::string& root, int k, int n, const std::atomic<int>* stop, std::string& why) {
    const std::string notice = "Waiting for another keldro-batch run on " + root + " to end\n";
    bool waited = false;
    // The campaign's lock first, then the shard's, in the same order in
    // every run.
    for (const std::string& staging : {staging_name(0, 0), staging_name(k, n)}) {
        const std::string dir = root + "/" + kStagingFolder + "/" + staging;
        why = make_folders(dir);
        if (!why.empty()) return false;
        const bool campaign = campaign_fd_ < 0;
        const int fd = lock_runs(dir + "/" + kLockName, stop, why, waited ? "" : notice, campaign && n > 0, &waited);
        if (fd < 0) return false;
        (campaign ? campaign_fd_ : shard_fd_) = fd;
        if (n == 0) break;
    }
    return true;
}

bool replaces(const RecRow& incoming, const RecRow* held) {
    if (!held) return true;
    if (holds(incoming) != holds(*held)) return holds(incoming);
    if (!holds(incoming)) return false;
    if (incoming.converted_at != held->converted_at) return incoming.converted_at > held->converted_at;
    // Two conversions within one second: the one of the newer file.
    return incoming.xxh3 != held->xxh3 && incoming.mtime_ns > held->mtime_ns;
}

std::set<std::string> know_campaign(Db& own, const std::string& root, int k, int n) {
    std::set<std::string> types;
    struct Known {
        RecRow row;
        std::vector<WfRow> lines;
        BlockHealth health;
    };
    std::map<std::string, Known> best;                          // by source
    std::map<std::string, std::pair<DupRow, Known>> originals;  // duplicates by source, with their original
    std::vector<std::string> others;
    if (present(root + "/" + db_name(0, 0))) others.push_back(db_name(0, 0));
    for (const ShardFile& s : shard_files(root))
        if (s.k != k || s.n != n) others.push_back(s.name);
    for (const std::string& name : others) {
        // A shard run starting beside this one may have made its file and
        // not yet its tables: it holds nothing yet.
        if (Db::version_of(root + "/" + name) == 0) continue;
        Db other(root + "/" + name, Db::Mode::read_only);
        own.begin();
        try {
            take_chanids(own, other);
            own.commit();
        } catch (...) {
            own.rollback();
            throw;
        }
        // A database folded already whose file was left: what it holds is
        // in keldro.sqlite, and what comes now is new.
        if (name == db_name(0, 0) && other.merged(own.uuid())) own.renew_uuid();
        std::map<int64_t, RecRow> by_id;
        for (const RecRow& r : other.recordings()) {
            by_id[r.id] = r;
            if (holds(r)) types.insert(r.type);
            // Rows of other shards whose recording is gone from its path
            // come too: it may have moved into this shard, whose run then
            // finds it as a move (the row takes its new path) and not as a
            // new recording.
            if (!in_shard(r.rel, k, n) && !(holds(r) && !present(r.source))) continue;
            auto at = best.find(r.source);
            if (at == best.end() || replaces(r, &at->second.row))
                best[r.source] = {r, other.lines_of(r.id), block_health_of(other, r.id)};
        }
        for (const DupRow& d : other.duplicates()) {
            auto original = by_id.find(d.original);
            if (in_shard(d.rel, k, n) && !originals.count(d.source) && original != by_id.end())
                originals[d.source] = {
                    d, {original->second, other.lines_of(original->first), block_health_of(other, original->first)}};
        }
    }
    own.begin();
    try {
        bool took = false;
        for (auto& [source, known] : best) take_row(own, known.row, known.lines, known.health, took);
        for (auto& [source, dup] : originals) {
            RecRow row;
            if (own.find(source, row)) continue;  // known here as a recording
            dup.first.original = take_row(own, dup.second.row, dup.second.lines, dup.second.health, took);
            own.put_duplicate(dup.first);
        }
        own.commit();
    } catch (...) {
        own.rollback();
        throw;
    }
    for (const RecRow& r : own.recordings())
        if (holds(r)) types.insert(r.type);
    return types;
}

std::string fold_shards(Db& db, const std::string& root, std::vector<std::string>& told) {
    for (const ShardFile& s : shard_files(root)) {
        const std::string staging_dir = root + "/" + kStagingFolder + "/" + staging_name(s.k, s.n);
        bool folded = false;
        {
            Db shard(root + "/" + s.name);
            // A shard run that was killed is completed first.
            Recovery done = recover(shard, root, staging_dir, kLockName);
            told.insert(told.end(), done.told.begin(), done.told.end());
            if (!done.failed.empty()) {
                std::fflush(stdout);
                for (const auto& [source, failure] : done.failed)
                    std::fprintf(stderr, "keldro-batch: %s: %s\n", source.c_str(), failure.c_str());
                return "not merged: " + s.name + ": " + std::to_string(done.failed.size()) +
                       " recordings are not in place";
            }
            const std::string uuid = shard.uuid();
            db.begin();
            try {
                folded = db.merged(uuid);
                if (!folded) {
                    merge_shard(db, shard);
                    db.put_merged(uuid, s.name);
                }
                db.commit();
            } catch (...) {
                db.rollback();
                throw;
            }
        }
        // Committed: the shard's database and staging folder are no longer needed.
        for (const char* tail : {"", "-wal", "-shm"}) {
            const std::string path = root + "/" + s.name + tail;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return "merged " + s.name + " but cannot remove " + path + ": " + std::strerror(errno);
        }
        remove_tree(staging_dir);
        told.push_back((folded ? "Removed " : "Merged ") + s.name + (folded ? ", merged before" : ""));
    }
    return "";
}

void fold_shards_into_copy(Db& copy, const std::string& root, std::vector<std::string>& told) {
    for (const ShardFile& s : shard_files(root)) {
        if (Db::version_of(root + "/" + s.name) <= 0) continue;
        Db shard(root + "/" + s.name, Db::Mode::read_only);
        if (copy.merged(shard.uuid())) continue;
        copy.begin();
        try {
            merge_shard(copy, shard);
            copy.put_merged(shard.uuid(), s.name);
            copy.commit();
        } catch (...) {
            copy.rollback();
            throw;
        }
        told.push_back("Would merge " + s.name);
    }
}

std::vector<std::string> unfolded_shards(Db& db, const std::string& root) {
    std::vector<std::string> names;
    for (const ShardFile& s : shard_files(root)) {
        if (Db::version_of(root + "/" + s.name) <= 0) {
            names.push_back(s.name);
            continue;
        }
        Db shard(root + "/" + s.name, Db::Mode::read_only);
        if (!db.merged(shard.uuid())) names.push_back(s.name);
    }
    return names;
}

}  // namespace campaign
