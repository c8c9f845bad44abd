// Which output files a recording's row owns, and removing them.
//
// A file in a recording's folder that a row holding outputs (done or
// changed) names, as its wfdisc or miniSEED file or as the dfile of one of
// its lines, is removed or replaced only through that row: forget removes
// only the files no remaining row names, and a new conversion makes obsolete
// only the earlier files no other row names. Every removal is recorded in
// the commit that decides it (a placement entry's obsolete files, or the
// removals table) and finished by the next writing run when a kill cut it
// short.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

// The names among `names`, files of the folder `outdir` (relative to
// OUTROOT), that no row holding outputs names but the row `except` (0 for
// none): the only ones of them that may be removed.
std::vector<std::string> unowned_files(Db& db, const std::string& outdir, const std::vector<std::string>& names,
                                       int64_t except = 0);

// The path relative to OUTROOT of the file `name` in the folder `outdir`.
std::string output_path(const std::string& outdir, const std::string& name);

// Removes the folder `outdir` (relative to OUTROOT) and then each of its
// parents below OUTROOT, as long as they are empty: the folders outputs
// leaving them left behind.
void remove_empty_folders(const std::string& root, const std::string& outdir);

struct Removed {
    int64_t removed = 0;  // files removed
    std::vector<std::pair<std::string, std::string>> failed;  // files that could not be, and why
};

// Removes the files whose removal the database records (one that a row
// names by now is kept) and the folders that leaves empty, up to OUTROOT,
// then drops their entries. A file that cannot be removed keeps its entry,
// for a later run.
Removed finish_removals(Db& db, const std::string& root);

// finish_removals for a run that starts where a killed one stopped: what it
// removed is told into `told`, each file it could not remove goes into
// `failed` (its path and why).
void recover_removals(Db& db, const std::string& root, std::vector<std::string>& told,
                      std::vector<std::pair<std::string, std::string>>& failed);

}  // namespace campaign
