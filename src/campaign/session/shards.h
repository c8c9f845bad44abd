// Shards of a campaign (a run converting the recordings of shard K of N
// into a database of its own, keldro-K-of-N.sqlite), the locks of the runs
// on a campaign, and folding shard databases into keldro.sqlite.
//
// Every run takes the campaign's lock (.keldro-staging/main/lock): shard
// runs take it shared, so that they run at once, and the lock of their own
// shard exclusive; every other run (unsharded convert, index, export) takes
// it exclusive. A shard run reads what the rest of the campaign holds
// (keldro.sqlite and the other shard databases) and copies the rows of its
// own shard into its database before deciding, so that it neither converts
// again nor takes for conflicts what the campaign holds. Folding merges a
// shard database into keldro.sqlite once (its uuid goes into
// merged_shards), a shard row replacing a main row only when it is the
// newer conversion, and then removes the shard database.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

// Shard (1..n) of a recording's output names (case folded).
int shard_of(const std::string& key, int n);
// Whether the recording at `rel` (below its SOURCE) is in shard k of n; n = 0
// holds every recording.
bool in_shard(const std::string& rel, int k, int n);

// The database file of shard k of n ("keldro.sqlite" for n = 0) and its
// folder below the staging folder.
std::string db_name(int k, int n);
std::string staging_name(int k, int n);
// The names of the shard databases in OUTROOT, in name order.
std::vector<std::string> shard_databases(const std::string& root);

// Holds the locks of a run for as long as it lives.
class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    // Takes the campaign's lock (shared for shard k of n, exclusive for
    // n = 0) and, for a shard, its own lock, waiting while other runs hold
    // them (said once); a stop signal ends the wait. False with `why` set
    // when it cannot.
    bool take(const std::string& root, int k, int n, const std::atomic<int>* stop, std::string& why);

private:
    int campaign_fd_ = -1, shard_fd_ = -1;
};

// The name of the lock file in a staging folder.
constexpr const char* kLockName = "lock";

// Whether `incoming` (a row of a shard database) is the newer state of the
// recording `held` stands for (nullptr: none is held): a newer conversion,
// or a conversion where there was none; never a row without outputs over
// one with them.
bool replaces(const RecRow& incoming, const RecRow* held);

// Copies into `own` (shard k of n) the rows, lines and duplicates of its
// shard that keldro.sqlite and the other shard databases of OUTROOT hold
// newer than it does, read from those files alone. Returns the sample
// types the whole campaign holds. Throws DbError.
std::set<std::string> know_campaign(Db& own, const std::string& root, int k, int n);

// Folds every shard database of OUTROOT into `db` (completing first what a
// killed shard run left unfinished), then removes it. Tells what it merged
// into `told`; "" or why not. The caller holds the campaign's lock exclusive.
std::string fold_shards(Db& db, const std::string& root, std::vector<std::string>& told);

// What fold_shards would do, done on `copy` (a copy in memory of
// keldro.sqlite) alone: each shard database not yet folded is merged into
// it, read as it is; no file is touched. Tells what a real run would merge.
void fold_shards_into_copy(Db& copy, const std::string& root, std::vector<std::string>& told);

// The shard databases of OUTROOT whose rows `db` (keldro.sqlite) does not
// hold yet: not folded, or being created right now.
std::vector<std::string> unfolded_shards(Db& db, const std::string& root);

}  // namespace campaign
