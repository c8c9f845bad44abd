// Shards of a campaign (a run converting the recordings of shard K of N
// into a database of its own, keldro-K-of-N.sqlite), the locks of the runs
// on a campaign, and folding shard databases into keldro.sqlite.
#pragma once

#include <atomic>
#include <string>

#include "campaign/db.h"

namespace campaign {

// Shard (1..n) of a recording's output names (case folded).
int shard_of(const std::string& key, int n);

// The database file of shard k of n ("keldro.sqlite" for n = 0) and its
// folder below the staging folder.
std::string db_name(int k, int n);
std::string staging_name(int k, int n);

// Holds the lock of one database's runs for as long as it lives.
class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    // Takes the lock of the runs on the database of `staging` (its folder
    // below OUTROOT's staging folder), waiting while another run holds it;
    // a stop signal ends the wait. False with `why` set when it cannot.
    bool take(const std::string& root, const std::string& staging, const std::atomic<int>* stop, std::string& why);

private:
    int fd_ = -1;
};

// The name of the lock file in a staging folder.
constexpr const char* kLockName = "lock";

// Folds every shard database of OUTROOT into `db` (completing first what a
// killed shard run left unfinished). Prints what it merged; "" or why not.
std::string fold_shards(Db& db, const std::string& root);

}  // namespace campaign
