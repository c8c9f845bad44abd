// One line per request: time, client, request, status, bytes, duration.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace campaign::serve {

class AccessLog {
public:
    // On standard error when `path` is "", else appended to `path`; throws
    // std::runtime_error when it cannot be opened.
    explicit AccessLog(const std::string& path);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // "2027-01-02T20:00:00.123Z 127.0.0.1 GET /fdsnws/... 200 4096 0.012s"
    void write(const std::string& client, const std::string& method, const std::string& target, int status,
               long long bytes, double seconds);

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool own_ = false;
};

}  // namespace campaign::serve
