#include "campaign/store.h"
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

namespace campaign {

std::string make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return "Cannot create folder " + path + ": " + ec.message();
    return "";
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}


std::string write_atomically(const std::string& path, const std::string& text) {
    int r = replace_file(path, [&](int fd) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? -errno : -ENOSPC;
            done += static_cast<size_t>(n);
        }
        return 0;
    });
    return r == 0 ? "" : "Cannot write " + path + ": " + std::strerror(-r);
}

int lock_runs(const std::string& lock_path, const std::atomic<int>* stop, std::string& why,
              const std::string& notice, bool shared, bool* waited) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "Cannot open " + lock_path + ": " + std::strerror(errno);
        return -1;
    }
    const int how = shared ? LOCK_SH : LOCK_EX;
    if (flock(fd, how | LOCK_NB) == 0) return fd;
    if (waited) *waited = true;
    if (!notice.empty()) {
        std::fputs(notice.c_str(), stdout);
        std::fflush(stdout);
    }
    while (flock(fd, how) != 0) {
        if (errno != EINTR || (stop && stop->load() != 0)) {
            why = errno == EINTR ? "stopped while waiting for " + lock_path
                                 : "Cannot lock " + lock_path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

std::vector<std::string> output_files(const std::string& stem, const std::vector<wfdisc>& lines) {
    std::vector<std::string> out = {stem + ".wfdisk"};
    for (const wfdisc& w : lines) out.emplace_back(w.dfile);
    out.push_back(stem + kMseedSuffix);
    return out;
}

std::vector<std::string> output_files(const std::string& stem, const std::vector<WfRow>& lines) {
    std::vector<wfdisc> w;
    for (const WfRow& r : lines) w.push_back(r.w);
    return output_files(stem, w);
}

std::string real_path(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string s = r;
    std::free(r);
    return s;
}

}  // namespace campaign
