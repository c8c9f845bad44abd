#include "campaign/session/report_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "campaign/session/db.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"

namespace campaign {

namespace {

// Whether the file at `path` is a JSON report keldro-batch wrote: marked
// by its writer, or one written before the mark (a convert report with its
// exit status, a cut report with its command). Only the top level is kept
// while parsing, and a file that is not JSON stops at its first bytes.
bool our_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const nlohmann::json j = nlohmann::json::parse(
        in, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 1; }, false);
    if (!j.is_object()) return false;
    auto text = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return text("written_by") == kReportWriter || j.contains("exit_status") || text("command") == "cut";
}

// Whether the file at `path` is a page `report` wrote: its generator line
// in the head, or the heading pages had before it.
bool our_page(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.rfind("<!DOCTYPE html>\n", 0) != 0) return false;
    return head.find(kPageMark) != std::string::npos ||
           (head.find("<title>Campaign report: ") != std::string::npos &&
            head.find("<h1>Campaign report</h1>") != std::string::npos);
}

// Whether the file at `path` is empty or an access log serve wrote: its
// first line begins with the UTC time of a request and its client.
bool our_log(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string first;
    if (!std::getline(in, first)) return true;
    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+ \S+ .*)");
    return std::regex_match(first, line);
}

// Whether `rel`, a path relative to OUTROOT, is one of the files the
// campaign keeps there itself.
bool own_file(const std::string& rel) {
    const std::string first = rel.substr(0, rel.find('/'));
    return first == kStagingFolder || first == kLockName || first.rfind("keldro", 0) == 0 ||
           (first == rel && first.rfind("campaign.", 0) == 0);
}

}  // namespace

std::string report_refused(const std::string& option, const std::string& path, ReportKind kind,
                           const std::string& root, const Patterns& patterns, Db* db) {
    const std::string named = (option.empty() ? "The report " : option + " ") + path;
    const std::string abs = absolute_path(path);
    const size_t slash = abs.rfind('/');
    const std::string name = abs.substr(slash + 1), folder = abs.substr(0, std::max<size_t>(1, slash));
    // The folder with its links resolved, when it is there.
    const std::string real_folder = real_path(folder);
    const std::string full = real_folder.empty() ? abs : (real_folder == "/" ? "" : real_folder) + "/" + name;
    struct stat st;
    const bool there = ::lstat(full.c_str(), &st) == 0;
    if (there && S_ISDIR(st.st_mode)) return named + " is a folder";
    if (there && S_ISLNK(st.st_mode)) return named + " is a symbolic link";
    if (there && !S_ISREG(st.st_mode)) return named + " is not a regular file (a device, pipe or socket)";
    if (recording_name(patterns, name)) return named + " has the name of a recording";
    if (db) {
        RecRow row;
        if (db->find(abs, row) || db->find(full, row)) return named + " is a recording of the campaign";
        for (const DupRow& d : db->duplicates())
            if (d.source == abs || d.source == full) return named + " is a recording of the campaign";
    }
    const std::string rel = std::filesystem::path(full).lexically_relative(root).string();
    if (!rel.empty() && rel != "." && rel.rfind("..", 0) != 0) {
        if (own_file(rel)) return named + " is one of the campaign's own files";
        const size_t cut = rel.rfind('/');
        if (db && db->is_output(cut == std::string::npos ? "." : rel.substr(0, cut), rel.substr(cut + 1)))
            return named + " is an output of a recording of the campaign";
    }
    if (there && kind != ReportKind::response &&
        !(kind == ReportKind::json ? our_json(full) : kind == ReportKind::page ? our_page(full) : our_log(full)))
        return named + " exists and is not a" +
               (kind == ReportKind::json   ? " keldro-batch report"
                : kind == ReportKind::page ? " page keldro-batch report wrote"
                                           : "n access log keldro-batch serve wrote");
    if (::access(real_folder.empty() ? folder.c_str() : real_folder.c_str(), W_OK | X_OK) != 0)
        return "Cannot write " + named + ": folder " + folder + ": " + std::strerror(errno);
    return "";
}

}  // namespace campaign
