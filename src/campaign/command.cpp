#include "campaign/command.h"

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

}  // namespace campaign
