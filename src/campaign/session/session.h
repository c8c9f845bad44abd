// The one way into a campaign. Every command opens OUTROOT through a
// Session, which decides for it what each command used to decide alone:
//
//   - OUTROOT is resolved, and none of the campaign's own files and folders
//     (database and its side files, shard databases, campaign.wfdisc, the
//     staging folders and the lock) may be a link: a planted link would make
//     recovery remove or a run write files elsewhere.
//   - A lost database (missing, empty, or knowing none of the conversions
//     the tree holds) is told with the rebuild message, status 1, for every
//     use, and nothing is written.
//   - The lock: a write session takes the campaign's lock exclusive, a shard
//     session shared plus its shard's own; read and dry-run sessions take
//     none and create no file.
//   - What a killed run left: a write session finishes it (recover(), then
//     the temporary files), a shard session finishes its own shard's; a read
//     session reads the committed state only: while a live run holds the
//     lock, recordings it has committed but not yet moved are named in
//     `unplaced` for the command to leave out; when no run holds it, a
//     killed run's unfinished placements are refused with the message that
//     says which command finishes them.
//   - Shard databases: a write session folds them into keldro.sqlite, a
//     shard session copies in what the campaign holds of its shard, a dry
//     run folds them into a copy in memory, and a read session refuses them
//     (or, with `tolerate_pending`, names them in `pending_shards`) with the
//     message that `index` is due.
//   - The database handle: a read session never migrates nor changes
//     keldro.sqlite (Db::Mode::read_only), so every reading command works on a
//     read-only archive; a dry run works on a copy in memory of what the real
//     run would see, so that it predicts that run.
//
// Only this file constructs the campaign's database handle (rebuild, which
// makes a new database, and the shard folding, which reads other runs'
// files, aside).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "campaign/session/db.h"
#include "campaign/session/shards.h"

namespace campaign {

enum class Use {
    read,     // reading commands: read-only, no lock, nothing written
    write,    // the campaign's lock exclusive; recovers and folds shards
    shard,    // a shard run: the campaign's lock shared, its shard's exclusive
    dry_run,  // predicts a write session's run and writes nothing
};

struct SessionOptions {
    std::string root;  // OUTROOT as the user named it
    Use use = Use::read;
    int shard_k = 0, shard_n = 0;  // with Use::shard
    bool create = false;           // write/dry run: OUTROOT and its database may be new (convert)
    // Read: shard databases not yet folded in, and a killed run's unfinished
    // placements, are named (pending_shards, unplaced, told) rather than
    // refused; for `status`, which tells them.
    bool tolerate_pending = false;
    // Read: only the station metadata is wanted (plot's panel order): a
    // database that knows none of the tree's conversions, unfinished
    // placements and shard databases do not matter.
    bool metadata_only = false;
    const std::atomic<int>* stop = nullptr;
};

// Why a campaign could not be opened for its use, with the exit status.
struct SessionRefused : std::runtime_error {
    SessionRefused(const std::string& why, int status_) : std::runtime_error(why), status(status_) {}
    int status;
};

class Session {
public:
    // Opens OUTROOT for its use. Throws SessionRefused (and DbError from the
    // database itself).
    explicit Session(const SessionOptions& opt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Db& db() { return *db_; }
    const std::string& root() const { return root_; }
    Use use() const { return opt_.use; }

    // What opening did (recoveries, folded shards), a line each, for the
    // command to print before its own output.
    const std::vector<std::string>& told() const { return told_; }
    // Placements that a recovery could not finish: the recording's source
    // and why (write and shard sessions).
    const std::vector<std::pair<std::string, std::string>>& not_recovered() const { return not_recovered_; }
    // Read: recordings whose outputs a run has committed but not yet moved
    // into place; their files are not read. A read session reads one
    // snapshot from its opening to its end, so this holds for all it reads.
    const std::set<int64_t>& unplaced() const { return unplaced_; }
    // Read with tolerate_pending: shard databases not yet folded in.
    const std::vector<std::string>& pending_shards() const { return pending_shards_; }
    // The sample types the whole campaign holds (after folding, or as a
    // shard session copied them in).
    const std::set<std::string>& held_types() const { return held_types_; }

private:
    void check_links();
    void open_read();
    void open_write();
    void open_dry_run();

    SessionOptions opt_;
    std::string root_;
    RunLock lock_;
    std::unique_ptr<Db> db_;
    std::vector<std::string> told_;
    std::vector<std::pair<std::string, std::string>> not_recovered_;
    std::set<int64_t> unplaced_;
    std::vector<std::string> pending_shards_;
    std::set<std::string> held_types_;
};

// The campaign's own files and folders below `root` that must not be
// links; "" or the message naming the first that is. Used by rebuild too.
std::string linked_campaign_file(const std::string& root);

// A recording's output folder and stem.
using OutputKey = std::pair<std::string, std::string>;

// The recordings' wfdisc files of the tree below `root` (its staging folder
// left aside; links not followed), by output folder and stem; with `first`,
// the first one that it takes alone. Folders that cannot be read go into
// `errors`.
std::map<OutputKey, std::string> tree_wfdiscs(const std::string& root, std::vector<std::string>* errors,
                                              const std::function<bool(const std::string&)>& first = nullptr);

// Why a command may not go on in OUTROOT `root`: it holds converted
// recordings (lines in campaign.wfdisc, or recordings' wfdisc files in the
// tree) while none of its databases holds or ever held a line (missing,
// empty, or new). "" when it may, also for a `root` not there.
std::string lost_database(const std::string& root);

// Whether a run holds the campaign's lock right now (told without taking
// it and without creating the lock file).
bool run_in_progress(const std::string& root);

}  // namespace campaign
