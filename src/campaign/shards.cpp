/*
 * Assigns recordings to shards by hash, names each shard's database and staging folder, and merges
 * finished shards into one database. fold_shards takes each shard's lock, has recover finish its
 * pending moves, then merges it in a transaction of its own. A failure therefore stops the fold
 * but leaves the shards merged before it in place.
 */
#include "campaign/shards.h"

#include <dirent.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "campaign/index.h"
#include "campaign/placement.h"
#include "campaign/store.h"

namespace campaign {

// Only A to Z are folded, so names differing in ASCII case share a shard. The remainder 0..n-1 is
// shifted by one: with n = 4, remainder 3 gives shard 4. `n` must be at least 1.
int shard_of(const std::string& key, int n) {
    std::string low = key;
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return static_cast<int>(XXH3_64bits(low.data(), low.size()) % static_cast<uint64_t>(n)) + 1;
}

std::string db_name(int k, int n) {
    return n > 0 ? "keldro-" + std::to_string(k) + "-of-" + std::to_string(n) + ".sqlite" : "keldro.sqlite";
}

std::string staging_name(int k, int n) { return n > 0 ? std::to_string(k) + "-of-" + std::to_string(n) : "main"; }

// Closing the descriptor releases the lock; the lock file itself stays.
RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool RunLock::take(const std::string& root, const std::string& staging, const std::atomic<int>* stop,
                   std::string& why) {
    const std::string dir = root + "/" + kStagingFolder + "/" + staging;
    why = make_folders(dir);
    if (!why.empty()) return false;
    fd_ = lock_runs(dir + "/" + kLockName, stop, why, "Waiting for another keldro-batch run on " + root + " to end\n");
    return fd_ >= 0;
}

std::string fold_shards(Db& db, const std::string& root) {
    std::vector<std::string> shards;
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) {
            int k = 0, n = 0;
            char tail[8] = {};
            std::string name = e->d_name;
            // Comparing with the rebuilt name rejects what the scan lets through, such as
            // "keldro-01-of-4.sqlite" or a name with more text after ".sqlite".
            if (std::sscanf(name.c_str(), "keldro-%d-of-%d.%7s", &k, &n, tail) == 3 && name == db_name(k, n) &&
                k >= 1 && k <= n)
                shards.push_back(name);
        }
        closedir(d);
    }
    std::sort(shards.begin(), shards.end());
    for (const std::string& name : shards) {
        int k = 0, n = 0;
        std::sscanf(name.c_str(), "keldro-%d-of-%d", &k, &n);
        // Declared before `shard`, so it is destroyed after it and the lock covers recovery and
        // merge. With no stop flag passed, a signal does not end this wait.
        RunLock shard_lock;
        std::string why;
        if (!shard_lock.take(root, staging_name(k, n), nullptr, why)) return why;
        Db shard(root + "/" + name);
        // A shard run that was killed is completed first.
        Recovery done = recover(shard, root, root + "/" + kStagingFolder + "/" + staging_name(k, n), kLockName);
        for (const std::string& line : done.told) std::printf("%s\n", line.c_str());
        if (!done.failed.empty()) {
            std::fflush(stdout);
            for (const auto& [source, failure] : done.failed)
                std::fprintf(stderr, "keldro-batch: %s: %s\n", source.c_str(), failure.c_str());
            return "not merged: " + name + ": " + std::to_string(done.failed.size()) + " recordings are not in place";
        }
        db.begin();
        try {
            merge_shard(db, shard);
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        std::printf("Merged %s\n", name.c_str());
    }
    return "";
}

}  // namespace campaign
