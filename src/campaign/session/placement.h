// Putting converted recordings in place in the campaign's tree and database,
// and finishing what a killed run left half done.
//
// A recording goes through these states, from its conversion to its place:
//
//   converting  Its files are written into a staging folder of its own,
//               OUTROOT/.keldro-staging/DB/job-N, which the database does not
//               name. A recording converted without CSS sample files (its
//               formats "mseed") has them written there too, to make its
//               miniSEED file and quality figures from, and removed there
//               before it is staged. Killed here: the next run's recover()
//               removes every staging folder that no placement entry names.
//   staged      Conversion done; before the commit place() checks that every
//               staged file (the files its formats hold, tree.h) is there, that no name clashes with a file of
//               another recording (on disk, or in the same group), and that
//               the destination folder exists and can be written. A failed
//               check fails the recording alone, its staging folder removed.
//   committed   One transaction (commit_placements) stores, for the whole
//               group, each row as done with its new lines and a placement
//               entry naming its staging folder and the earlier outputs it
//               makes obsolete. This is the commit point: from here a kill is
//               finished forwards. recover() makes the moves again (a move
//               already made is skipped, since its file has left the
//               staging folder and is at its destination) and drops the
//               entry. A staged file in neither place (the staging folder
//               removed under the run) cannot be placed any more: the row
//               becomes changed, naming the missing output, until
//               --replace converts it again.
//   moving      move_into_place() renames the staged files into the folder,
//               the sample and miniSEED files first and the recording's
//               wfdisc file last, so that the wfdisc file never names
//               samples that are not there. A file it replaces is first
//               renamed into the staging folder (.replaced/), so that a
//               failed move can be undone: undo_moves() puts the old files
//               back and the new ones into the staging folder again, and
//               place() restores the row and lines as they were (or records
//               a new recording as failed) and drops the entry: the tree
//               holds the old recording or the new one, whole. When even the
//               undo fails, the entry stays and the next run finishes the
//               moves (recover(), its staging folder renamed kept-ID).
//   placed      Files moved, obsolete outputs removed (the earlier ones
//               it no longer has, such as the sample files of a recording
//               converted again without them, and no other row names:
//               ownership.h), each folder synced once, staging
//               folder removed. The entry is dropped with the
//               next group's commit or at the end of the run
//               (forget_placements); a kill before that leaves an entry
//               whose moves recover() finds already made.
//
// A converted recording whose path changed (moved, renamed, or the original
// of a copy that held its outputs) takes its outputs to the folder and names
// its new path mirrors to, as a placement of its own kind, a relocation:
//   moved       The run's planning commit gives the row its new path; its
//               outputs keep their folder and names, which the row still
//               names. Killed here: the next run finds the row's folder
//               other than the one its path mirrors to, and moves them.
//   prepared    prepare_relocation() checks that every output is there and
//               that nothing has the new names, makes the new folder, and
//               writes the wfdisc file with the new names into a staging
//               folder of its own (OUTROOT/.keldro-staging/DB/move-ID).
//               Killed here: recover() removes that folder, which no entry
//               names; the row and the files are as they were.
//   committed   One transaction (commit_relocations) stores the row with its
//               new folder and stem, its lines with the new dir and
//               dfiles, a placement entry naming the staging folder, and the
//               renames (the relocations table). From here a kill is
//               finished forwards: recover() makes the renames again.
//   renaming    relocate_files() removes the earlier wfdisc file first (its
//               new one waits in the staging folder), renames the sample and
//               miniSEED files it holds into the new folder (the dfiles of
//               a recording without sample files are renamed in its lines
//               alone), then moves the new
//               wfdisc file in last. Made again, a rename whose file is
//               already at its new name is skipped; a file in neither place
//               makes the row changed, as for a placement.
//   placed      The staging folder is removed, then the folders the move left
//               empty (up to OUTROOT, only empty ones); the entry and its
//               renames are dropped.
// A recording's files are under one name at a time once the next writing
// session has opened: the earlier names until the commit, the new ones after
// it (recover() finishes the renames before anything else).
//
// Invariants (each holds whenever no run is between two of its steps, and
// after any kill once the next writing session has opened):
//   1. A row is done only with every file its formats hold (its wfdisc
//      file, the files its lines name with css, its miniSEED file with
//      mseed) in its output folder or in the staging folder its placement
//      entry names; never neither.
//   2. A file in the tree that a done row names is removed or replaced only
//      through that row: by its own placement (obsolete outputs, files it
//      replaces) or by forgetting it; no other row's change touches it, and
//      forget removes only the files no remaining row names
//      (unowned_files, ownership.h). Forget's removals are recorded
//      in its commit (the removals table) and finished by recover().
//   2a. Two rows holding outputs never name the same files: a shard run
//      that finds a recording moved records the move, and folding it gives
//      the recording's one row its new path (merge_shard).
//   3. A recording's wfdisc file in the tree never names a sample file that
//      is not beside it (it is moved last, and removed first), but when its
//      row holds no css: then it names sample files that are never there
//      (a CSS reader fails to open them), its samples being in its
//      miniSEED file, and no file of those names is placed beside it.
//   4. A placement entry exists exactly from the commit that makes the row
//      done (or gives it its new path) until its moves are made; while it
//      exists the row's files may be in the staging folder, the old ones in
//      .replaced/, or, for a relocation, still under their earlier names in
//      the earlier folder, which its entry's renames name.
//   5. Nothing outside OUTROOT is changed, and no campaign file or folder
//      is followed through a link (the session refuses links).
//
// Which commands see which state (session.h opens every one of them):
//   - converting, staged: no other command sees them; only the run's own
//     staging folder holds them, and any writing session removes them after
//     a kill (recover()).
//   - committed, moving: a writing session (convert, index, forget,
//     export-sds) finishes them before it does anything else; a read
//     session leaves such recordings out while the run that owns them is
//     alive (Session::unplaced) and refuses to read when it was killed.
//   - placed: every command.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "campaign/session/tree.h"

namespace campaign {

// Staged files of one recording and where they go: renamed from the
// staging folder (relative to the root) into the folder `outdir`, and the
// earlier outputs `obsolete` (which the new ones do not replace) removed.
struct Move {
    std::string outdir, staging;
    std::vector<std::string> files, obsolete;
};

// A converted recording ready to be put in place.
struct ToPlace {
    RecRow row;                     // as it will be stored (status done)
    bool had_row = false;           // it replaces a converted recording's outputs
    RecRow old_row;                 // that row and its lines, restored when placing fails
    std::vector<WfRow> old_lines;
    std::vector<LineDay> old_quality;
    std::vector<wfdisc> lines;      // the lines it will have (their dir is set on storing)
    std::vector<LineDay> quality;   // their figures
    std::string staging;            // its staging folder, relative to OUTROOT
    std::vector<std::string> files; // staged file names to move
    std::vector<std::string> outputs;  // every output file it holds once placed
    std::vector<std::string> obsolete; // earlier outputs it removes (set by the commit)
    bool has_health = false;        // it was converted: what its block headers say is kept
    BlockHealth health;
    // Outcome: placed, or a conflict or failure with its reason.
    bool placed = false, conflict = false;
    std::string why;
};

// Places a group of staged recordings: the checks, one commit, the moves.
// `db_mu` is held while the database is used; `finished` holds the ids of
// placements finished since the last commit, dropped with this one.
// Returns "" or the database error that failed recordings of the group.
std::string place_group(Db& db, std::mutex& db_mu, const std::string& root, const std::vector<ToPlace*>& group,
                        std::vector<int64_t>& finished);

// Stores every row of `group` as done with its lines, and a placement
// entry naming each staging folder, in one commit; the entries of placements
// `finished` since are dropped in the same commit.
void commit_placements(Db& db, const std::vector<ToPlace*>& group, std::vector<int64_t>& finished);

// Result of one move: "" or why it could not be finished, and whether what
// it had done was undone (the tree then holds the old outputs).
struct Moved {
    std::string why;
    bool undone = false;
    std::string gone;  // the destination of a staged file found in neither place, if any
};

// Makes the moves, syncs each destination folder once, then removes the
// staging folders. A move that fails is undone when `undo` is set (else its
// staging folder is kept, so that it can be made again). A staged file that
// is gone fails its move; repeating a move (`undo` unset) skips the files
// already at their destination.
std::vector<Moved> move_into_place(const std::string& root, const std::vector<Move>& moves, bool undo);

// A converted recording whose path changed (moved or renamed on the disk,
// or the original of a copy that held its outputs) takes its outputs with
// it: they are renamed from the folder and names its row had to those of its
// new path.
struct Relocation {
    RecRow row;               // as it will be stored: its new folder and stem
    std::string from_outdir;  // the folder its outputs are in
    std::string staging;      // holds its new wfdisc file until the renames are made (relative to OUTROOT)
    std::vector<std::pair<std::string, std::string>> files;  // (earlier name, new name), its wfdisc file last
    std::vector<std::pair<std::string, std::string>> names;  // the renames of its lines' dfiles too, held or not
};

// Readies the move of the outputs of `row` (as stored) to the folder
// `outdir` and the stem `stem`: checks that every output is there, that no
// other file or row has the new names, that the new folder can be made and
// written (not through a link), and writes its wfdisc file, with the new
// names, into `staging`. "" or why its outputs cannot move.
std::string prepare_relocation(Db& db, const std::string& root, const RecRow& row, const std::string& outdir,
                               const std::string& stem, const std::string& staging, Relocation& out);

// Stores each row with its new folder and stem, its lines with the new
// folder and names, and a placement entry with the renames, in one commit.
void commit_relocations(Db& db, const std::vector<Relocation>& moves);

// Makes the renames of one relocation: the wfdisc file is removed from the
// earlier folder first, the sample and miniSEED files are renamed into the
// new one, the new wfdisc file (from `staging`) last. Made again after a
// kill, it skips what was done. Then the staging folder goes, and the
// folders below OUTROOT the move left empty.
Moved relocate_files(const std::string& root, const std::string& from_outdir, const std::string& outdir,
                     const std::string& staging, const std::vector<std::pair<std::string, std::string>>& files);

// Drops the entries of finished placements.
void forget_placements(Db& db, std::vector<int64_t>& finished);

// What recover did, one line each, and the placements it could not finish
// (the recording's source and why).
struct Recovery {
    std::vector<std::string> told;
    std::vector<std::pair<std::string, std::string>> failed;
};

// Completes every placement a killed or failed run left unfinished, then
// the removals of a killed forget (recover_removals), and removes the
// unfinished conversions below `staging_dir` (everything but the
// lock file and the files of placements it could not finish).
Recovery recover(Db& db, const std::string& root, const std::string& staging_dir, const std::string& lock_name);

// Removes the temporary files a killed run left in the tree (outputs so
// named stay), telling how many into `told`. Unsharded runs only: shard
// runs may be writing theirs beside each other.
void remove_leftovers(Db& db, const std::string& root, std::vector<std::string>& told);

}  // namespace campaign
