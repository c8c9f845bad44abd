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

namespace {

std::string database_of(const std::string& root) {
    std::string path;
    if (!open_existing(root, path)) throw DbError("No campaign database " + path);
    return path;
}

}  // namespace

void read_database(const std::string& root, const std::function<void(Db&)>& f) {
    Db db(database_of(root), Db::Mode::read_only);
    f(db);
}

int with_database(const std::string& root, const std::function<int(Db&)>& f) {
    try {
        Db db(database_of(root), Db::Mode::read);
        return f(db);
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
