#include "campaign/session/ownership.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "campaign/session/tree.h"

namespace campaign {

namespace {

// `name` without the suffix `tail`, or "" when it does not end with it.
std::string stem_before(const std::string& name, const std::string& tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0
               ? name.substr(0, name.size() - tail.size())
               : "";
}

}  // namespace

std::vector<std::string> unowned_files(Db& db, const std::string& outdir, const std::vector<std::string>& names,
                                       int64_t except) {
    // A row names a file as its wfdisc or miniSEED file (by its stem) or as
    // a line's dfile.
    Stmt s(db.handle(),
           "SELECT 1 FROM recordings WHERE outdir=?1 AND stem IN (?3, ?4) AND id != ?5"
           " AND status IN ('done', 'changed') AND (stem || '.wfdisk' = ?2 OR stem || '.mseed' = ?2)"
           " UNION ALL SELECT 1 FROM wfdisc w JOIN recordings r ON r.id = w.recording WHERE w.dfile=?2"
           " AND r.outdir=?1 AND r.id != ?5 AND r.status IN ('done', 'changed') LIMIT 1");
    std::vector<std::string> out;
    for (const std::string& name : names) {
        s.bind(1, outdir).bind(2, name).bind(3, stem_before(name, ".wfdisk")).bind(4, stem_before(name, kMseedSuffix));
        s.bind(5, except);
        if (!s.step()) out.push_back(name);
        s.reset();
    }
    return out;
}

std::string output_path(const std::string& outdir, const std::string& name) {
    return outdir == "." ? name : outdir + "/" + name;
}

void remove_empty_folders(const std::string& root, const std::string& outdir) {
    if (outdir == "." || outdir.empty()) return;
    for (std::filesystem::path dir = outdir; !dir.empty() && ::rmdir((root + "/" + dir.string()).c_str()) == 0;)
        dir = dir.parent_path();
}

Removed finish_removals(Db& db, const std::string& root) {
    Removed done;
    const std::vector<std::string> paths = db.removals();
    if (paths.empty()) return done;
    std::vector<std::string> finished;
    std::set<std::string> folders;  // below the top, removed once empty
    for (const std::string& rel : paths) {
        const std::filesystem::path p(rel);
        const std::string outdir = p.has_parent_path() ? p.parent_path().string() : ".";
        // A conversion since may have written a file of that name: it is its row's.
        if (!unowned_files(db, outdir, {p.filename().string()}).empty()) {
            const std::string file = root + "/" + rel;
            if (::unlink(file.c_str()) == 0) {
                ++done.removed;
            } else if (errno != ENOENT) {
                done.failed.emplace_back(file, std::strerror(errno));
                continue;
            }
            if (outdir != ".") folders.insert(outdir);
        }
        finished.push_back(rel);
    }
    // Folders left empty go too, up to the top; one still holding files
    // stays (rmdir refuses it).
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) remove_empty_folders(root, *it);
    db.begin();
    try {
        for (const std::string& rel : finished) db.drop_removal(rel);
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    return done;
}

void recover_removals(Db& db, const std::string& root, std::vector<std::string>& told,
                      std::vector<std::pair<std::string, std::string>>& failed) {
    const Removed r = finish_removals(db, root);
    if (r.removed > 0)
        told.push_back("Recovered: removed " + std::to_string(r.removed) + (r.removed == 1 ? " file" : " files") +
                       " a killed run had forgotten");
    for (const auto& [file, why] : r.failed)
        failed.emplace_back(file, "cannot be removed: " + why + "; a later run removes it");
}

}  // namespace campaign
