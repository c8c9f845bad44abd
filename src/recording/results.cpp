#include "recording/results.h"

#include <cstring>

Outcome sys_failure(Status status, const char* verb, const std::string& path, int err) {
    Outcome o;
    o.status = status;
    o.message = std::string("Cannot ") + verb + " " + path + ": " + std::strerror(err);
    o.path = path;
    o.err = err;
    return o;
}

Outcome refusal(const std::string& message, const std::string& path) {
    Outcome o;
    o.status = Status::refused;
    o.message = message;
    o.path = path;
    return o;
}
