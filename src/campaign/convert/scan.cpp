/*
 * Turns SOURCE arguments and listed paths into one sorted list of recordings without duplicates,
 * gathering problems as messages beside it so that one bad path does not stop the search.
 * scan_sources hands folders to the recursive walk, which holds names against the patterns, while
 * a SOURCE that is no folder and a listed path are taken whatever their names. Listed paths, in
 * the form read_list yields, are placed below a given root or the one listed_root works out. All
 * of them append to the same Scan, so duplicates can only be dropped at the end.
 */
#include "campaign/convert/scan.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace campaign {

namespace {



// Carries three spellings of one folder: dir is opened, shown goes into messages and rel is the
// place below the SOURCE, empty at the top. With dir "/data/a", shown "a" and rel "", an entry "x"
// becomes "/data/a/x", "a/x" and "x".
void walk(const std::string& dir, const std::string& shown, const std::string& rel, const Patterns& patterns,
          Scan& scan) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        scan.errors.push_back({shown, "Cannot read folder " + shown + ": " + std::strerror(errno)});
        return;
    }
    // The names are collected and the folder closed before any subfolder is entered, so a deep
    // tree holds only one folder open at a time.
    std::vector<std::pair<std::string, unsigned char>> names;  // with their type as the folder lists it
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n, e->d_type);
    }
    // Saved before closedir can overwrite it. Names read before a failure are still searched
    // below.
    int err = errno;
    closedir(d);
    if (err != 0) scan.errors.push_back({shown, "Cannot read folder " + shown + ": " + std::strerror(err)});
    std::sort(names.begin(), names.end());
    for (const auto& [n, type] : names) {
        std::string path = dir + "/" + n;
        std::string sub_shown = shown == "." ? n : shown + "/" + n;
        std::string sub_rel = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // lstat describes a link itself, so a link to a folder does not pass the folder test below
        // and a loop of links cannot trap the recursion.
        if (lstat(path.c_str(), &st) != 0) {
            // Gone while listing is no error. A folder that cannot be
            // looked into (its path longer than the system allows) may
            // hold recordings: it is told.
            const bool folder = (type == DT_DIR || type == DT_UNKNOWN) && !matches_any(patterns.exclude, n);
            // st was not filled here, so only the name and the listed type can decide. The name is
            // tried first, and an entry gives one error at most.
            if (errno != ENOENT && recording_name(patterns, n))
                scan.errors.push_back({sub_shown, "Cannot open " + sub_shown + ": " + std::strerror(errno)});
            else if (errno != ENOENT && folder)
                scan.errors.push_back({sub_shown, "Cannot read folder " + sub_shown + ": " + std::strerror(errno)});
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!matches_any(patterns.exclude, n)) walk(path, sub_shown, sub_rel, patterns, scan);
        } else if (recording_name(patterns, n)) {
            // For a link, stat replaces st with what it leads to; a link to nothing or a loop
            // fails here. Other entries skip the second call.
            if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
                scan.errors.push_back({sub_shown, "Cannot open " + sub_shown + ": " + std::strerror(errno)});
                continue;
            }
            if (S_ISDIR(st.st_mode)) continue;  // a link to a folder
            scan.found.push_back({sub_shown, path, sub_rel});
        }
    }
}

// Folder a list of recordings is mirrored below without --root: the working
// folder when every path is relative and lies below it (as find . lists), else
// the deepest folder holding them all (as find /media/disk1 lists).
std::string listed_root(const std::vector<std::string>& listed) {
    // Both candidates are worked out in one pass: a single path that is absolute or outside the
    // working folder rules that folder out, and the shared folder is then the answer.
    const std::filesystem::path cwd = absolute_path(".");
    bool below_cwd = true;
    std::filesystem::path shared;
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::filesystem::path abs = absolute_path(listed[i]);
        const std::string rel = abs.lexically_relative(cwd).string();
        if (!std::filesystem::path(listed[i]).is_relative() || rel.empty() || rel == "." || rel.rfind("..", 0) == 0)
            below_cwd = false;
        // Starting from the parent leaves a lone recording a name below its root: "/media/disk1/a"
        // gives root "/media/disk1" and rel "a".
        const std::filesystem::path folder = abs.parent_path();
        if (i == 0) {
            shared = folder;
            continue;
        }
        // Compared by whole path components, not characters: "/d/ab" and "/d/abc" share "/d".
        std::filesystem::path common;
        for (auto a = shared.begin(), b = folder.begin(); a != shared.end() && b != folder.end() && *a == *b; ++a, ++b)
            common /= *a;
        shared = common;
    }
    return below_cwd ? cwd.string() : shared.string();
}

}  // namespace





Scan scan_sources(const std::vector<std::string>& sources, const std::vector<std::string>& listed,
                  const Patterns& patterns, const std::string& list_root) {
    Scan scan;
    for (const std::string& s : sources) {
        struct stat st;
        if (stat(s.c_str(), &st) != 0) {
            scan.errors.push_back({s, "Cannot open " + s + ": " + std::strerror(errno)});
        } else if (S_ISDIR(st.st_mode)) {
            std::string shown = s;
            while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
            // A folder counts as empty only when the walk added neither a recording nor an error,
            // so an unreadable one is not also called empty.
            const size_t before = scan.found.size(), errors = scan.errors.size();
            walk(absolute_path(s), shown, "", patterns, scan);
            if (scan.found.size() == before && scan.errors.size() == errors) scan.empty.push_back(s);
        } else {
            std::string abs = absolute_path(s);
            scan.found.push_back({s, abs, abs.substr(abs.rfind('/') + 1)});
        }
    }
    if (!listed.empty()) {
        const std::string base = list_root.empty() ? listed_root(listed) : absolute_path(list_root);
        const std::string named = list_root.empty() ? "the working folder" : list_root;
        scan.list_root = base;
        for (const std::string& s : listed) {
            std::string abs = absolute_path(s);
            std::string rel = std::filesystem::path(abs).lexically_relative(base).string();
            if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0) {
                scan.errors.push_back({s, "Cannot take " + s + ": a listed recording must lie below " + named});
                continue;
            }
            scan.found.push_back({s, abs, rel});
        }
    }
    // Every path once (a recording named twice is one recording).
    std::stable_sort(scan.found.begin(), scan.found.end(),
                     [](const Found& a, const Found& b) { return a.source < b.source; });
    // unique drops only neighbours, hence the sort by source first. As that sort is stable, the
    // entry added first survives: a path found through a SOURCE and also listed keeps the SOURCE's
    // shown and rel.
    scan.found.erase(std::unique(scan.found.begin(), scan.found.end(),
                                 [](const Found& a, const Found& b) { return a.source == b.source; }),
                     scan.found.end());
    return scan;
}

// Appends to out without clearing it. Empty items are skipped, so "a\r\n\nb" yields "a" and "b".
bool read_list(const std::string& file, bool nul, std::vector<std::string>& out, std::string& why) {
    std::string text;
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            why = "Cannot open " + file + ": " + std::strerror(errno);
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const char sep = nul ? '\0' : '\n';
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find(sep, from);
        // The last item needs no separator after it.
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(from, end - from);
        // Lines may end in CR LF. In NUL mode the CR stays, as it can be part of a file name.
        if (!nul && !item.empty() && item.back() == '\r') item.pop_back();
        if (!item.empty()) out.push_back(item);
        from = end + 1;
    }
    return true;
}

}  // namespace campaign
