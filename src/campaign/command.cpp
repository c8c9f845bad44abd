/*
 * Gives the commands one form of error message and one way into a campaign's database, with
 * failures turned into exit statuses.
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

int with_database(const std::string& root, const std::function<int(Db&)>& f) {
    std::string path;
    if (!open_existing(root, path)) return fail("No campaign database " + path);
    try {
        Db db(path, Db::Mode::read);
        // Run inside the try, so a DbError from a query in f also becomes status 1.
        return f(db);
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
