// The output tree of a campaign: staging folders inside OUTROOT, the lock
// that lets one run at a time work on a database, placing a converted
// recording's files and its database row as one step, and finishing a
// placement that a killed run left half done.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "campaign/db.h"

namespace campaign {

constexpr const char* kStagingFolder = ".keldro-staging";

// Creates `path` and its parents; "" or the reason it cannot.
std::string make_folders(const std::string& path);
// Removes a file or a folder with everything in it; missing is fine.
void remove_tree(const std::string& path);

// Replaces `path` with `text` atomically (replace_file); "" or the reason.
std::string write_atomically(const std::string& path, const std::string& text);

// Takes the lock of one database's runs, waiting while another run holds it
// (after telling so on `notice`). Returns the open lock file, or -1 with
// `why` set; a stop signal ends the wait.
int lock_runs(const std::string& lock_path, const std::atomic<int>* stop, std::string& why,
              const std::string& notice);

// The miniSEED file a recording gets besides its CSS files, when asked for.
constexpr const char* kMseedSuffix = ".mseed";

// File names a recording's outputs take in its folder: its wfdisc file, the
// dfile of each line and its miniSEED file (which may not be there).
std::vector<std::string> output_files(const std::string& stem, const std::vector<WfRow>& lines);
std::vector<std::string> output_files(const std::string& stem, const std::vector<wfdisc>& lines);

// Staged files of one recording and where they go: renamed from the
// staging folder (relative to the root) into the folder `outdir`, and the
// earlier outputs `obsolete` (which the new ones do not replace) removed.
struct Move {
    std::string outdir, staging;
    std::vector<std::string> files, obsolete;
};

// A converted recording ready to be put in place: its row, stored as done
// (its id is set), its lines (their dir is set on storing) and its move.
struct Placement {
    RecRow* row;
    const std::vector<wfdisc>* lines;
    Move move;
};

// Stores every row of `group` as done with its lines, and a placement entry
// naming each staging folder, in one commit; the entries of placements
// `finished` since are dropped in the same commit. After it the staged files
// are moved with move_into_place, so that a run killed during the renames is
// completed by the next one.
void commit_placements(Db& db, std::vector<Placement>& group, std::vector<int64_t>& finished);
// Makes the moves, syncs each destination folder once, then removes the
// staging folders. Returns, per move, "" or why it could not be finished; a
// move that fails keeps its staging folder, so that it can be made again.
// Repeating a move is harmless.
std::vector<std::string> move_into_place(const std::string& root, const std::vector<Move>& moves);
// Drops the entries of finished placements.
void forget_placements(Db& db, std::vector<int64_t>& finished);

// What recover did, one line each, and the placements it could not finish
// (the recording's source and why).
struct Recovery {
    std::vector<std::string> told;
    std::vector<std::pair<std::string, std::string>> failed;
};

// Completes every placement a killed or failed run left unfinished and
// removes the unfinished conversions below `staging_dir` (everything but the
// lock file and the files of placements it could not finish).
Recovery recover(Db& db, const std::string& root, const std::string& staging_dir, const std::string& lock_name);

// The absolute path of an existing `path` with every link resolved, or ""
// when it does not exist.
std::string real_path(const std::string& path);

}  // namespace campaign
