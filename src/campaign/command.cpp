/*
 * Gives a command its campaign database and turns trouble into an exit status. with_database calls
 * read_database, which finds the file through open_existing, opens it and hands it to the
 * callback.
 */
#include "campaign/command.h"

#include "campaign/db.h"

#include <sys/stat.h>

#include <cstdio>

namespace campaign {

int fail(const std::string& message, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "keldro-batch: %s\n", message.c_str());
    return status;
}

bool open_existing(const std::string& root, std::string& db_path) {
    db_path = root + "/keldro.sqlite";
    struct stat st;
    return ::stat(db_path.c_str(), &st) == 0;
}

void read_database(const std::string& root, const std::function<void(Db&)>& f) {
    std::string path;
    // Tested before Db is constructed, so a missing file gets this message with its full path.
    if (!open_existing(root, path)) throw DbError("No campaign database " + path);
    Db db(path, Db::Mode::read);
    f(db);
}

int with_database(const std::string& root, const std::function<int(Db&)>& f) {
    try {
        int status = 0;
        // A DbError that `f` itself throws is caught below too, and gives status 1.
        read_database(root, [&](Db& db) { status = f(db); });
        return status;
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
