/*
 * Takes converted recordings from their staging folders into the output tree while the database
 * records enough to finish or undo the work after a failure. place_group checks a group,
 * commit_placements stores its rows and placement entries in one transaction, and move_into_place
 * makes the renames. Relocations follow the same pattern with prepare_relocation,
 * commit_relocations and relocate_files. The placement entry links the steps: it is written before
 * a file in the tree is touched and dropped only once the moves are made or undone, or can never
 * be finished. recover reads those entries and must run before new work uses the staging folder.
 */
#include "campaign/session/placement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "campaign/session/tree.h"
#include "campaign/session/ownership.h"
#include "platform/files.h"

namespace campaign {

namespace {

// A subfolder of the recording's own staging folder, so the files set aside disappear with it when
// the move succeeds and staging is removed.
constexpr const char* kReplaced = ".replaced";

// lstat does not follow links, so a dangling link counts as existing and its name as taken. A path
// that cannot be examined for another reason counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A file (not a folder) that a move would replace.
bool replaceable(const std::string& path) {
    // A folder under the target name is left where it is: the rename of a file onto it then fails
    // and is reported as the reason for the failed move.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The size test comes first because the subtraction is unsigned and would wrap for a name shorter
// than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The list is cleared only after every id is dropped, so an exception part way leaves it whole for
// the caller to try again.
void drop(Db& db, std::vector<int64_t>& finished) {
    for (int64_t id : finished) db.drop_placement(id);
    finished.clear();
}

// The moves of one recording, in the order they are made: its wfdisc file
// last. Each records whether it replaced a file, kept in .replaced/.
struct Step {
    // Both flags are set only after their rename succeeded, so undo_moves reverses exactly what
    // happened. A step with replaced set and made unset is one whose old file went aside but whose
    // new file could not come in.
    std::string name;
    bool replaced = false;
    bool made = false;
};

// Puts back what the steps of a failed move did; false when it cannot.
bool undo_moves(const std::string& dest, const std::string& staged, const std::vector<Step>& steps) {
    // A staging folder removed under the run is made again to take back
    // the files already moved.
    bool ok = steps.empty() || make_folders(staged).empty();
    // Works backwards, and within a step the new file leaves before the old one returns, since
    // both use the same path. If A was moved and B failed after its old file went aside, B's old
    // file comes back first, then A returns to staging.
    for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
        const std::string to = dest + "/" + s->name;
        if (s->made && ::rename(to.c_str(), (staged + "/" + s->name).c_str()) != 0) ok = false;
        if (s->replaced && ::rename((staged + "/" + kReplaced + "/" + s->name).c_str(), to.c_str()) != 0) ok = false;
    }
    return ok;
}

}  // namespace

// The result at index i belongs to moves[i], and a failed move does not stop the others. With
// `undo` set this is a run's first attempt; unset, it repeats a committed move, which can only go
// forwards.
std::vector<Moved> move_into_place(const std::string& root, const std::vector<Move>& moves, bool undo) {
    std::vector<Moved> out(moves.size());
    // Groups the moves so that a folder shared by many recordings is synced once: three recordings
    // in two folders cost two syncs.
    std::map<std::string, std::vector<size_t>> folders;  // destination -> its moves
    for (size_t i = 0; i < moves.size(); ++i) {
        const Move& m = moves[i];
        const std::string dest = mirrored(root, m.outdir), staged = root + "/" + m.staging;
        // Each file once: the lines of a channel split at time jumps share one.
        std::vector<std::string> order;
        // A linear search keeps the order of first appearance: a, b, a becomes a, b. Without it
        // the second rename of a would find its staged file gone and fail the move.
        for (const std::string& f : m.files)
            if (std::find(order.begin(), order.end(), f) == order.end()) order.push_back(f);
        std::stable_partition(order.begin(), order.end(), [](const std::string& f) { return !ends_with(f, ".wfdisk"); });
        std::vector<Step> steps;
        std::string& why = out[i].why;
        for (const std::string& f : order) {
            const std::string from = staged + "/" + f, to = dest + "/" + f;
            if (!exists(from)) {
                // A move made again after a kill finds the files it made in
                // place. A run's own move has every staged file (the check
                // before the commit saw them): one gone was removed under it.
                if (!undo && exists(to)) continue;
                why = "Cannot move " + f + " to " + to + ": it is gone from " + staged;
                // Set besides the reason because recover treats this case differently: a missing
                // file can never be moved, while other failures may pass on a later run.
                out[i].gone = to;
                break;
            }
            // Recorded before the renames, so that a step failing halfway is still in the list
            // undo_moves walks.
            steps.push_back({f});
            // When a committed move is repeated nothing is set aside: the rename below replaces
            // the old file directly, as there will be no undo.
            if (undo && replaceable(to)) {
                const std::string keep = staged + "/" + kReplaced;
                // EEXIST is expected from the second replaced file on, as the first one made the
                // folder.
                if ((::mkdir(keep.c_str(), 0755) != 0 && errno != EEXIST) ||
                    ::rename(to.c_str(), (keep + "/" + f).c_str()) != 0) {
                    why = "Cannot move " + to + " aside: " + std::strerror(errno);
                    break;
                }
                steps.back().replaced = true;
            }
            if (::rename(from.c_str(), to.c_str()) != 0) {
                why = "Cannot move " + f + " to " + to + ": " + std::strerror(errno);
                break;
            }
            steps.back().made = true;
        }
        // Undoing happens here, before obsolete files are removed or folders synced. A failure in
        // those later stages leaves `undone` false, so place_group keeps the placement entry and
        // the next run goes forwards.
        if (!why.empty() && undo) out[i].undone = undo_moves(dest, staged, steps);
        // Removal starts only when every rename succeeded, since a removed file could not be put
        // back. A file already absent is no failure, as an earlier attempt may have removed it;
        // after a first real failure the rest are left.
        for (const std::string& f : m.obsolete) {
            const std::string gone = dest + "/" + f;
            if (why.empty() && ::unlink(gone.c_str()) != 0 && errno != ENOENT)
                why = "Cannot remove " + gone + ": " + std::strerror(errno);
        }
        folders[dest].push_back(i);
    }
    // A folder that cannot be synced fails every move into it that has no reason yet; moves that
    // failed earlier keep their own.
    for (const auto& [dest, which] : folders) {
        int r = sync_dir(dest);
        for (size_t i : which)
            if (r != 0 && out[i].why.empty()) out[i].why = "Cannot sync folder " + dest + ": " + std::strerror(-r);
    }
    // Staging goes after the syncs, and only for moves without a failure; the others still need
    // their files for another attempt.
    for (size_t i = 0; i < moves.size(); ++i)
        if (out[i].why.empty()) remove_tree(root + "/" + moves[i].staging);
    return out;
}

// Expects the checks of place_group to have passed. It fills in `obsolete`, which the moves need
// afterwards, and leaves `finished` empty on success; an exception leaves the database as it was
// and is passed on.
void commit_placements(Db& db, const std::vector<ToPlace*>& group, std::vector<int64_t>& finished) {
    db.begin();
    try {
        // Drops through a copy because drop clears the list it is given. If the transaction is
        // rolled back, `finished` still holds the ids for the next commit.
        std::vector<int64_t> dropped = finished;
        drop(db, dropped);
        for (ToPlace* p : group) {
            // The folder is set on a copy, so the caller's lines stay as they were converted.
            std::vector<wfdisc> stored = p->lines;
            for (wfdisc& w : stored) set_field(w.dir, p->row.outdir);
            // Comes first because the calls below use the row's id, which a new recording gets
            // only by being stored.
            db.put(p->row);
            // A recording once listed as a copy is one no longer once it is converted.
            if (!p->had_row) db.remove_duplicate(p->row.source);
            db.put_lines(p->row.id, stored);
            if (p->has_health) put_block_health(db, p->row.id, p->health);
            put_quality(db, p->row.id, p->quality);
        }
        // With every row of the group stored: the earlier outputs a row no
        // longer has, but those another row names.
        for (ToPlace* p : group) {
            // Earlier names minus new ones: with rec.SHZ and rec.SHN before and only rec.SHZ now,
            // rec.SHN is obsolete, unless another row names it. A recording without an earlier row
            // has none, but its entry is still written, with an empty list.
            p->obsolete.clear();
            if (p->had_row)
                for (const std::string& f : output_files(p->old_row.stem, p->old_lines))
                    if (std::find(p->outputs.begin(), p->outputs.end(), f) == p->outputs.end())
                        p->obsolete.push_back(f);
            if (!p->obsolete.empty()) p->obsolete = unowned_files(db, p->row.outdir, p->obsolete, p->row.id);
            db.put_placement(p->row.id, p->staging, nlohmann::json(p->obsolete).dump());
        }
        db.commit();
        // Cleared only now that the drops are committed.
        finished.clear();
    } catch (...) {
        db.rollback();
        throw;
    }
}

void forget_placements(Db& db, std::vector<int64_t>& finished) { drop(db, finished); }

namespace {

// Reads through the stream's buffer, which sets no failure flag at the end of the data, so an
// empty file gives empty text and true. `text` is meaningful only when true is returned.
bool read_whole(const std::string& path, std::string& text, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
        why = "Cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Where a line's dfile starts, in the columns wfdisc_line writes.
size_t dfile_column() {
    // Found by writing a line whose dir is all D and whose dfile is all F at full width, then
    // looking for the run of F. This follows wfdisc_line's layout without a column number here,
    // and is worked out once per process.
    static const size_t at = [] {
        wfdisc probe = wfdisc_null;
        set_field(probe.dir, std::string(sizeof probe.dir - 1, 'D'));
        set_field(probe.dfile, std::string(sizeof probe.dfile - 1, 'F'));
        return wfdisc_line(probe).find(std::string(sizeof probe.dfile - 1, 'F'));
    }();
    return at;
}

// A recording's wfdisc text with the dfiles `renames` names given their new
// names; every other byte as it was.
std::string renamed_dfiles(const std::string& text, const std::vector<std::pair<std::string, std::string>>& renames) {
    // The usable width leaves out the terminating null of the field.
    constexpr size_t width = sizeof(wfdisc::dfile) - 1;
    const size_t at = dfile_column();
    std::string out = text;
    for (size_t line = 0; line < out.size();) {
        size_t end = out.find('\n', line);
        if (end == std::string::npos) end = out.size();
        // A line too short to hold a whole dfile, such as an empty one, is copied unchanged.
        if (end >= line + at + width) {
            std::string field = out.substr(line + at, width);
            // Padding is stripped before comparing. For a blank field the search returns npos, and
            // npos + 1 is 0, so the whole field is erased.
            field.erase(field.find_last_not_of(' ') + 1);
            for (const auto& [from, to] : renames)
                if (field == from) {
                    // The new name is padded to the same width, so line length and later columns
                    // do not shift. It must not be longer than the field, or the unsigned
                    // subtraction wraps; prepare_relocation refuses such names before it calls
                    // this.
                    out.replace(line + at, width, to + std::string(width - to.size(), ' '));
                    // One rename per line: with a to b and b to c both listed, a line naming a
                    // ends as b.
                    break;
                }
        }
        line = end + 1;
    }
    return out;
}

}  // namespace

// Leaves the rows and existing outputs alone and fills `out` only on success. A refusal after the
// folders are made also clears its staging folder and any empty folders, so the recording stays
// usable where it is.
std::string prepare_relocation(Db& db, const std::string& root, const RecRow& row, const std::string& outdir,
                               const std::string& stem, const std::string& staging, Relocation& out) {
    const std::vector<WfRow> lines = db.lines_of(row.id);
    std::vector<std::pair<std::string, std::string>> files;
    auto renamed = [&](const std::string& name) {
        // The files are named after the stem: "rec.SHZ" of "rec" is "new.SHZ" of "new".
        return name.rfind(row.stem, 0) == 0 ? stem + name.substr(row.stem.size()) : name;
    };
    // Its lines' dfiles are renamed with it, also when it holds no sample
    // files (only the files it holds are moved).
    const std::vector<std::string> held = owned_files(row.stem, row.formats, lines);
    std::vector<std::pair<std::string, std::string>> names;
    for (const std::string& f : output_files(row.stem, lines)) {
        if (f == row.stem + kWfdiscSuffix) continue;
        if (f == row.stem + kMseedSuffix && !holds_mseed(row.formats)) continue;
        if (std::find_if(names.begin(), names.end(), [&](const auto& p) { return p.first == f; }) != names.end())
            continue;
        names.emplace_back(f, renamed(f));
        if (std::find(held.begin(), held.end(), f) != held.end()) files.push_back(names.back());
    }
    // The wfdisc pair is added last in both lists; relocate_files relies on finding it at the end
    // of `files`.
    files.emplace_back(row.stem + kWfdiscSuffix, stem + kWfdiscSuffix);
    names.push_back(files.back());
    const std::string from = mirrored(root, row.outdir), dest = mirrored(root, outdir);
    for (const auto& [old_name, new_name] : names) {
        // The limit is one less than the array size because of the terminating null, so a name
        // exactly as long as the array is already refused.
        if (new_name.size() >= sizeof(wfdisc::dfile))
            return "its file name " + new_name + " is longer than the " + std::to_string(sizeof(wfdisc::dfile) - 1) +
                   " characters of dfile";
        // Only files the recording holds must exist, but the new name must be free for the others
        // too; otherwise its renamed lines would point at an unrelated file.
        const bool is_held = std::find(held.begin(), held.end(), old_name) != held.end();
        if (is_held && !exists(from + "/" + old_name)) return "its output " + from + "/" + old_name + " is missing";
        if (exists(dest + "/" + new_name)) return "output " + dest + "/" + new_name + " exists already";
    }
    // The database is asked as well as the disk, since another row may have that folder and stem
    // with none of its files there.
    RecRow other;
    if (db.holder(outdir, stem, other) && other.id != row.id)
        return "its outputs there would be those of " + other.source;
    std::string why = linked_folder(root, outdir);
    if (why.empty()) why = make_folders(dest);
    if (why.empty() && ::access(dest.c_str(), W_OK | X_OK) != 0)
        why = "Cannot write into folder " + dest + ": " + std::strerror(errno);
    // Renaming out of a folder changes that folder too, so write access to the destination alone
    // is not enough.
    if (why.empty() && ::access(from.c_str(), W_OK | X_OK) != 0)
        why = "Cannot write into folder " + from + ": " + std::strerror(errno);
    if (!why.empty()) {
        remove_empty_folders(root, outdir);
        return why;
    }
    // The wfdisc file it will have, in a folder of its own until the commit.
    const std::string staged = root + "/" + staging;
    // Clears what an earlier attempt under the same staging name may have left.
    remove_tree(staged);
    why = make_folders(staged);
    if (why.empty()) {
        std::string text;
        if (read_whole(from + "/" + row.stem + kWfdiscSuffix, text, why))
            why = write_atomically(staged + "/" + stem + kWfdiscSuffix, renamed_dfiles(text, names));
        // The staged name must reach the disk before the commit that refers to it.
        if (why.empty() && sync_dir(staged) != 0) why = "Cannot sync folder " + staged;
    }
    if (!why.empty()) {
        remove_tree(staged);
        remove_empty_folders(root, outdir);
        return why;
    }
    out.row = row;
    out.row.outdir = outdir;
    out.row.stem = stem;
    out.from_outdir = row.outdir;
    out.staging = staging;
    out.files = std::move(files);
    out.names = std::move(names);
    return "";
}

void commit_relocations(Db& db, const std::vector<Relocation>& moves) {
    if (moves.empty()) return;
    db.begin();
    try {
        for (const Relocation& m : moves) {
            // A copy, because the relocation is const here while put may change the row it is
            // given.
            RecRow row = m.row;
            db.put(row);
            db.move_lines(row.id, row.outdir, m.names);
            // A relocation makes nothing obsolete, but recover parses this field as JSON for every
            // entry, so it holds an empty array.
            db.put_placement(row.id, m.staging, "[]");
            db.put_relocation(row.id, m.from_outdir, nlohmann::json(m.files).dump());
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

Moved relocate_files(const std::string& root, const std::string& from_outdir, const std::string& outdir,
                     const std::string& staging, const std::vector<std::pair<std::string, std::string>>& files) {
    Moved out;
    const std::string from = mirrored(root, from_outdir), dest = mirrored(root, outdir), staged = root + "/" + staging;
    if (files.empty()) return out;
    const auto& [old_wfdisc, new_wfdisc] = files.back();
    const std::string wf_staged = staged + "/" + new_wfdisc, wf_dest = dest + "/" + new_wfdisc;
    // Checked before anything is touched: with the new wfdisc file in neither place, removing the
    // earlier one would leave the recording with none.
    if (!exists(wf_staged) && !exists(wf_dest)) {
        out.gone = wf_dest;
        out.why = "Cannot move " + new_wfdisc + " to " + wf_dest + ": it is gone from " + staged;
        return out;
    }
    // The earlier wfdisc file goes first: it never names samples that left.
    if (exists(wf_staged) && ::unlink((from + "/" + old_wfdisc).c_str()) != 0 && errno != ENOENT) {
        out.why = "Cannot remove " + from + "/" + old_wfdisc + ": " + std::strerror(errno);
        return out;
    }
    // Stops before the last pair, the wfdisc file. A source that is absent is accepted if its new
    // name exists, which is how a repeated call passes over renames already made.
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        const std::string a = from + "/" + files[i].first, b = dest + "/" + files[i].second;
        if (exists(a)) {
            if (::rename(a.c_str(), b.c_str()) != 0) {
                out.why = "Cannot move " + a + " to " + b + ": " + std::strerror(errno);
                return out;
            }
        } else if (!exists(b)) {
            out.gone = b;
            out.why = "Cannot move " + a + " to " + b + ": it is gone";
            return out;
        }
    }
    // If it is no longer staged, the first check has shown it is already at its destination.
    if (exists(wf_staged) && ::rename(wf_staged.c_str(), wf_dest.c_str()) != 0) {
        out.why = "Cannot move " + new_wfdisc + " to " + wf_dest + ": " + std::strerror(errno);
        return out;
    }
    // A missing folder is accepted: an earlier attempt may have removed the old one as empty
    // before its entry was dropped.
    for (const std::string& dir : {dest, from}) {
        const int r = sync_dir(dir);
        if (r != 0 && r != -ENOENT && out.why.empty()) out.why = "Cannot sync folder " + dir + ": " + std::strerror(-r);
    }
    if (!out.why.empty()) return out;
    remove_tree(staged);
    remove_empty_folders(root, from_outdir);
    return out;
}

// The caller must not hold `db_mu`. Failures of single recordings are told in their `why`; a
// recording with an earlier row keeps that row when a check fails, while a new one is stored as
// failed or conflict.
std::string place_group(Db& db, std::mutex& db_mu, const std::string& root, const std::vector<ToPlace*>& group,
                        std::vector<int64_t>& finished) {
    std::string db_error;
    std::unique_lock<std::mutex> lock(db_mu);
    std::map<std::string, const ToPlace*> claimed;  // output paths -> the recording of this group writing them
    std::vector<ToPlace*> ready;
    for (ToPlace* p : group) {
        const std::string dest = mirrored(root, p->row.outdir), staged = root + "/" + p->staging;
        // An existing file may be overwritten only if this recording's earlier lines name it, so
        // these names are what separates a replacement from a conflict.
        std::vector<std::string> old;
        if (p->had_row) old = output_files(p->old_row.stem, p->old_lines);
        std::string why;
        for (const std::string& f : p->files)
            if (why.empty() && !exists(staged + "/" + f))
                why = "its converted file " + f + " is missing from " + staged;
        for (const std::string& f : p->outputs) {
            if (!why.empty()) break;
            const std::string path = dest + "/" + f;
            // Names are claimed only by recordings that passed, in group order. If two would write
            // d/rec.wfdisc, the first takes it and the second becomes a conflict, though nothing
            // is on disk yet.
            auto other = claimed.find(path);
            if (other != claimed.end()) {
                p->conflict = true;
                why = "it would write the same output " + path + " as " + other->second->row.source;
            } else if (exists(path) && std::find(old.begin(), old.end(), f) == old.end()) {
                p->conflict = true;
                why = "output " + path + " exists and is not in the campaign database";
            }
        }
        if (why.empty()) why = linked_folder(root, p->row.outdir);
        if (why.empty()) why = make_folders(dest);
        // The renames into the folder must not fail after the commit.
        if (why.empty() && ::access(dest.c_str(), W_OK | X_OK) != 0)
            why = "Cannot write into folder " + dest + ": " + std::strerror(errno);
        if (!why.empty()) {
            remove_tree(staged);
            p->why = why;
            if (!p->had_row) {
                RecRow r = p->row;
                r.status = p->conflict ? RecStatus::conflict : RecStatus::failed;
                r.message = why;
                r.formats = "";
                r.options = "";
                db.put(r);
            }
            continue;
        }
        for (const std::string& f : p->outputs) claimed[dest + "/" + f] = p;
        ready.push_back(p);
    }
    if (ready.empty()) return db_error;
    try {
        commit_placements(db, ready, finished);
    } catch (const DbError& e) {
        // The rollback undid the whole group, so each ready recording fails with the same error. A
        // new row's id is reset because the row it was given for no longer exists.
        for (ToPlace* p : ready) {
            remove_tree(root + "/" + p->staging);
            p->why = e.what();
            if (!p->had_row) p->row.id = 0;
        }
        return e.what();
    }
    // The renames need no database, so other threads may use it meanwhile. The lock is taken again
    // before `finished` and the rows are touched.
    lock.unlock();
    std::vector<Move> moves;
    for (ToPlace* p : ready) moves.push_back({p->row.outdir, p->staging, p->files, p->obsolete});
    std::vector<Moved> result = move_into_place(root, moves, true);
    lock.lock();
    for (size_t k = 0; k < ready.size(); ++k) {
        ToPlace* p = ready[k];
        const Moved& m = result[k];
        if (m.why.empty()) {
            p->placed = true;
            finished.push_back(p->row.id);
            continue;
        }
        const std::string staged = root + "/" + p->staging;
        // Covers a failed undo as well as a failure after the renames, when removing obsolete
        // files or syncing.
        if (!m.undone) {
            // Its placement stays in the database: the next run makes the move.
            p->why = m.why + "; its converted files are kept in " + staged + " and the next run moves them";
            continue;
        }
        // The tree holds the earlier outputs again (or none): so does the
        // database.
        try {
            db.begin();
            try {
                // The entry is dropped in the same transaction that restores the row. Otherwise a
                // kill between them could make recover move files for a row that no longer
                // describes them.
                std::vector<int64_t> entry = {p->row.id};
                drop(db, entry);
                if (p->had_row) {
                    db.put(p->old_row);
                    db.restore_lines(p->old_row.id, p->old_lines);
                    put_quality(db, p->old_row.id, p->old_quality);
                } else {
                    p->row.status = RecStatus::failed;
                    p->row.message = m.why;
                    p->row.formats = "";
                    p->row.options = "";
                    db.put(p->row);
                    db.put_lines(p->row.id, {});
                    put_block_health(db, p->row.id, BlockHealth{});
                }
                db.commit();
            } catch (...) {
                db.rollback();
                throw;
            }
            // Only after the commit, since until then the entry still refers to this folder.
            remove_tree(staged);
            p->why = m.why + (p->had_row ? "; its earlier outputs are kept" : "");
        } catch (const DbError& e) {
            // The rollback kept the entry and the undo put the files back in staging, so the next
            // run can still make the move. If several recordings end here, the last error is the
            // one returned.
            db_error = e.what();
            p->why = m.why + "; " + e.what() + "; its converted files are kept in " + staged +
                     " and the next run moves them";
        }
    }
    return db_error;
}

// The order matters: placements are settled first and fill `keep`, and only then is the staging
// folder swept, because the sweep removes every name not kept.
Recovery recover(Db& db, const std::string& root, const std::string& staging_dir, const std::string& lock_name) {
    Recovery done;
    std::vector<std::string>& told = done.told;
    std::set<std::string> keep;  // staging folders of moves still to be made
    for (const Db::PlacementEntry& p : db.placements()) {
        std::vector<std::string> obsolete = nlohmann::json::parse(p.obsolete).get<std::vector<std::string>>();
        // A failed move's folder gets a name of its own, so that no new
        // conversion takes it; a run killed between that rename and the
        // update of the entry left the entry with the old name.
        std::string staging = p.staging;
        // For recording 12 staged in S/DB/job-7 this gives S/DB/kept-12.
        const std::string kept = std::filesystem::path(p.staging).parent_path().string() + "/kept-" + std::to_string(p.recording);
        struct stat st;
        // The kept name is used only when the recorded folder is absent and the kept one is there.
        // If neither exists the recorded name stays, and the move itself finds out whether the
        // files are already in place.
        if (::stat((root + "/" + staging).c_str(), &st) != 0 && ::stat((root + "/" + kept).c_str(), &st) == 0)
            staging = kept;
        // The files the row holds (its formats), every name when it is gone.
        RecRow row;
        const bool found = db.find(p.source, row);
        const std::vector<WfRow> lines = db.lines_of(p.recording);
        const std::vector<std::string> files =
            found ? owned_files(p.stem, row.formats, lines) : output_files(p.stem, lines);
        std::string from_outdir, renames;
        // An entry with recorded renames is a relocation, any other a plain placement. Neither is
        // undone on failure.
        const Moved moved =
            db.relocation(p.recording, from_outdir, renames)
                ? relocate_files(root, from_outdir, p.outdir, staging,
                                 nlohmann::json::parse(renames).get<std::vector<std::pair<std::string, std::string>>>())
                : move_into_place(root, {{p.outdir, staging, files, obsolete}}, false)[0];
        const std::string& why = moved.why;
        if (why.empty()) {
            db.drop_placement(p.recording);
            told.push_back("Recovered: finished moving the outputs of " + p.source + " into place");
            continue;
        }
        if (!moved.gone.empty()) {
            // A file neither staged nor in place (the staging folder removed
            // under a run): the placement can never be finished. The row
            // holds what is in the tree, as changed, until --replace
            // converts it again; what is left staged goes.
            db.begin();
            // Row and entry change together, so a kill cannot leave a row marked done without the
            // entry that explains its missing file. The staging folder is not added to `keep`, so
            // the sweep below takes it.
            try {
                if (found) {
                    row.status = RecStatus::changed;
                    row.message = "its output " + moved.gone + " is missing; --replace converts it again";
                    db.put(row);
                }
                db.drop_placement(p.recording);
                db.commit();
            } catch (...) {
                db.rollback();
                throw;
            }
            told.push_back("Recovered: the outputs of " + p.source + " cannot all be moved into place (" + why +
                           "): it is changed until --replace converts it again");
            continue;
        }
        if (staging != kept && ::rename((root + "/" + staging).c_str(), (root + "/" + kept).c_str()) == 0) staging = kept;
        // Also true when an earlier run renamed the folder but was killed before updating the
        // entry, which brings the entry up to date.
        if (staging != p.staging)
            db.set_placement_staging(p.recording, staging);
        // Only the last path component is stored, to match the bare names readdir gives.
        keep.insert(std::filesystem::path(staging).filename().string());
        done.failed.push_back({p.source, why + "; its converted files are kept in " + root + "/" + staging +
                                             " and a later run moves them"});
    }
    // A forget killed after its commit left files to remove.
    recover_removals(db, root, told, done.failed);
    int removed = 0;
    if (DIR* d = opendir(staging_dir.c_str())) {
        // Names are collected before anything is removed, because changing a folder while reading
        // it may skip entries.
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

// Removes the temporary files a killed run left in the tree (shard runs,
// which may run beside each other, leave this to the unsharded ones).
void remove_leftovers(Db& db, const std::string& root, std::vector<std::string>& told) {
    // The callback splits a relative path into the folder and name the database uses: a/b/x
    // becomes a/b and x. Without a slash the folder is "." and npos + 1 wraps to 0, giving the
    // whole name.
    const int n = remove_temporaries(root, root + "/" + kStagingFolder, [&db](const std::string& rel) {
        const size_t slash = rel.rfind('/');
        return db.is_output(slash == std::string::npos ? "." : rel.substr(0, slash), rel.substr(slash + 1));
    });
    if (n > 0)
        told.push_back("Recovered: removed " + std::to_string(n) +
                       (n == 1 ? " temporary file" : " temporary files") + " a killed run left in " + root);
}

}  // namespace campaign
