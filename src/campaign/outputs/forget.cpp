#include "campaign/outputs/forget.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "campaign/session/command.h"
#include "campaign/session/db.h"
#include "campaign/outputs/index.h"
#include "campaign/convert/scan.h"
#include "campaign/session/session.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"

namespace campaign {

namespace {

std::string counted(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int run_forget(const ForgetOptions& opt) {
    SessionOptions so;
    so.root = opt.root;
    so.use = Use::write;
    so.stop = opt.stop;
    return with_session(so, [&opt](Session& session) {
        Db& db = session.db();
        const std::string& root = session.root();
        std::string why;
        // Every path is looked up before anything is removed.
        std::map<std::string, RecRow> rows;  // by source
        int unknown = 0;
        for (const std::string& p : opt.paths) {
            std::vector<RecRow> at = db.recordings_at(absolute_path(p));
            if (at.empty()) {
                fail("No recording of the campaign is " + p + " or lies below it");
                ++unknown;
            }
            for (RecRow& r : at) rows[r.source] = r;
        }
        if (unknown > 0) return fail("nothing forgotten");
        std::vector<int64_t> ids;
        std::vector<std::string> files;
        std::set<std::string> folders;  // output folders below the top, to remove once empty
        for (const auto& [source, r] : rows) {
            ids.push_back(r.id);
            // Only done and changed rows own the outputs their names give: a
            // failed or conflicting recording's names may be another's.
            if (!opt.outputs || (r.status != RecStatus::done && r.status != RecStatus::changed)) continue;
            for (const std::string& name : output_files(r.stem, db.lines_of(r.id)))
                files.push_back(root + "/" + (r.outdir == "." ? "" : r.outdir + "/") + name);
            if (r.outdir != ".") folders.insert(r.outdir);
        }
        int64_t lines = 0;
        db.begin();
        try {
            lines = db.forget_recordings(ids);
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        int status = 0, removed = 0;
        for (const std::string& f : files) {
            if (::unlink(f.c_str()) == 0)
                ++removed;
            else if (errno != ENOENT)
                status = fail("Cannot remove " + f + ": " + std::strerror(errno));
        }
        // Folders left empty go too, up to the top; one still holding files
        // stays (rmdir refuses it).
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            for (std::filesystem::path dir = *it; !dir.empty() && ::rmdir((root + "/" + dir.string()).c_str()) == 0;)
                dir = dir.parent_path();
        for (const auto& [source, r] : rows) std::printf("forgot    %s\n", source.c_str());
        std::string told = "Forgot " + counted(static_cast<int64_t>(rows.size()), "recording", "recordings") + " (" +
                           counted(lines, "wfdisc line", "wfdisc lines") + ")";
        if (opt.outputs) told += "; removed " + counted(removed, "file", "files");
        std::printf("%s\n", told.c_str());
        why = write_index(db, root);
        if (!why.empty()) return fail(why);
        return status;
    });
}

}  // namespace campaign
