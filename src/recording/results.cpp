/*
 * Builds the Outcome of a failed step: sys_failure turns an errno into text and passes it through
 * failure, which composes the message, while refusal takes its message ready-made.
 */
#include "recording/results.h"

#include <cstring>

Outcome failure(Status status, const char* verb, const std::string& path, const std::string& reason) {
    Outcome o;
    o.status = status;
    o.message = std::string("Cannot ") + verb + " " + path + ": " + reason;
    o.path = path;
    o.reason = reason;
    return o;
}

Outcome sys_failure(Status status, const char* verb, const std::string& path, int err) {
    Outcome o = failure(status, verb, path, std::strerror(err));
    // The number is kept beside its text.
    o.err = err;
    return o;
}

Outcome refusal(const std::string& message, const std::string& path, const std::string& reason) {
    Outcome o;
    o.status = Status::refused;
    o.message = message;
    o.path = path;
    o.reason = reason;
    return o;
}
