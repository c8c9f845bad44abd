#include "campaign/outputs/forget.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "campaign/session/command.h"
#include "campaign/session/db.h"
#include "campaign/session/ownership.h"
#include "campaign/outputs/index.h"
#include "campaign/session/tree.h"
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
        // What the session's recovery could not finish (a file a killed
        // forget left that cannot be removed) is told.
        int status = 0;
        for (const auto& [source, failure] : session.not_recovered()) status = fail(source + ": " + failure);
        // A forget killed after its commit may have left campaign.wfdisc
        // naming the lines it forgot: written again when it is not that of
        // the database.
        if (::access((root + "/campaign.wfdisc").c_str(), F_OK) == 0) {
            why = write_index(db, root);
            if (!why.empty()) return fail(why);
        }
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
        std::map<std::string, std::vector<std::string>> files;  // by folder
        for (const auto& [source, r] : rows) {
            ids.push_back(r.id);
            // Only done and changed rows own the outputs their names give: a
            // failed or conflicting recording's names may be another's.
            if (!opt.outputs || !holds(r)) continue;
            for (const std::string& name : output_files(r.stem, db.lines_of(r.id))) files[r.outdir].push_back(name);
        }
        int64_t lines = 0, kept = 0;
        // The rows go and their files' removal is recorded in one commit:
        // a kill after it leaves the removal to the next run. A file another
        // row names stays.
        db.begin();
        try {
            lines = db.forget_recordings(ids);
            for (const auto& [outdir, names] : files) {
                const std::vector<std::string> gone = unowned_files(db, outdir, names);
                for (const std::string& name : names) {
                    if (::access((root + "/" + output_path(outdir, name)).c_str(), F_OK) != 0) continue;
                    if (std::find(gone.begin(), gone.end(), name) == gone.end())
                        ++kept;
                    else
                        db.put_removal(output_path(outdir, name));
                }
            }
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        const Removed removed = finish_removals(db, root);
        for (const auto& [file, failure] : removed.failed)
            status = fail("Cannot remove " + file + ": " + failure + "; the next run removes it");
        for (const auto& [source, r] : rows) std::printf("forgot    %s\n", source.c_str());
        std::string told = "Forgot " + counted(static_cast<int64_t>(rows.size()), "recording", "recordings") + " (" +
                           counted(lines, "wfdisc line", "wfdisc lines") + ")";
        if (opt.outputs) told += "; removed " + counted(removed.removed, "file", "files");
        if (kept > 0) told += "; kept " + counted(kept, "file", "files") + " that other recordings name";
        std::printf("%s\n", told.c_str());
        why = write_index(db, root);
        if (!why.empty()) return fail(why);
        return status;
    });
}

}  // namespace campaign
