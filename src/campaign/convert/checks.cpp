#include "campaign/convert/checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "campaign/session/tree.h"

namespace campaign {

std::string run_type(const std::set<std::string>& held, const std::string& asked, bool replace, std::string& why) {
    if (asked.empty()) return held.empty() ? "i4" : *held.begin();
    if (!replace && !held.empty() && (held.size() > 1 || *held.begin() != asked)) {
        std::string types;
        for (const std::string& t : held) types += (types.empty() ? "" : ", ") + t;
        why = "the campaign holds " + types + " samples, not " + asked + "; --replace converts every recording to " +
              asked;
        return "";
    }
    return asked;
}

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string report_refused(const std::string& path, const std::string& planned_root, const Patterns& patterns) {
    const std::string abs = absolute_path(path);
    const std::string name = abs.substr(abs.rfind('/') + 1), folder = abs.substr(0, std::max<size_t>(1, abs.rfind('/')));
    if (is_dir(abs)) return "--report " + path + " is a folder";
    if (recording_name(patterns, name)) return "--report " + path + " has the name of a recording";
    const std::string rel = std::filesystem::path(abs).lexically_relative(planned_root).string();
    if (!rel.empty() && rel.rfind("..", 0) != 0 &&
        (rel.rfind(kStagingFolder, 0) == 0 || rel.rfind("keldro", 0) == 0 || rel.rfind("campaign.", 0) == 0))
        return "--report " + path + " is one of the campaign's own files";
    struct stat st;
    if (::stat(abs.c_str(), &st) == 0) {
        std::string text;
        if (FILE* f = std::fopen(abs.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1 << 24)) text.append(buf, n);
            std::fclose(f);
        }
        const nlohmann::json old = nlohmann::json::parse(text, nullptr, false);
        if (!old.is_object() || !old.contains("exit_status"))
            return "--report " + path + " exists and is not a keldro-batch report";
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "Cannot write --report " + path + ": folder " + folder + ": " + std::strerror(errno);
    return "";
}

}  // namespace campaign
