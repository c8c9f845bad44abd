/*
 * Formats one log line per request and writes it to standard error or to a file opened for
 * appending, with a mutex held over the write and the flush so that lines of several threads do
 * not mix.
 */
#include "campaign/serve/access_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace campaign::serve {

AccessLog::AccessLog(const std::string& path) {
    if (path.empty()) {
        file_ = stderr;
        return;
    }
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_) throw std::runtime_error("Cannot open the access log " + path + ": " + std::strerror(errno));
    // Only a file opened here is closed by the destructor; standard error stays open for the rest
    // of the program.
    own_ = true;
}

AccessLog::~AccessLog() {
    if (own_) std::fclose(file_);
}

void AccessLog::write(const std::string& client, const std::string& method, const std::string& target, int status,
                      long long bytes, double seconds) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    // to_time_t gives whole seconds, so the milliseconds come from the same clock reading: 1500 ms
    // since 1970 gives second 1 and ms 500.
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    // The request line as sent, with control characters shown as '?', so
    // that a client cannot write lines of its own into the log.
    std::string shown = method + " " + target;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%s.%03ldZ %s %s %d %lld %.3fs\n", when, ms, client.c_str(), shown.c_str(), status, bytes,
                 seconds);
    std::fflush(file_);
}

}  // namespace campaign::serve
