// Finding the recordings of a campaign: SOURCE arguments (recordings or
// folders searched recursively) and lists of paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

struct Found {
    std::string shown;   // the path as the user gave it or as found below a SOURCE
    std::string source;  // absolute, lexically normal path
    std::string rel;     // path below its SOURCE folder (the file name for a SOURCE recording)
};

struct ScanError {
    std::string path;
    std::string message;
};

// Which file names in folders are recordings: those matching one of `match`
// (shell patterns, without regard to case; "*.rvd" when empty) and none of
// `exclude`, which also leaves out folders whose name it matches.
struct Patterns {
    std::vector<std::string> match, exclude;
};

// Whether a file name is that of a recording under `patterns`.
bool recording_name(const Patterns& patterns, const std::string& name);

struct Scan {
    std::vector<Found> found;
    std::vector<ScanError> errors;  // unreadable folders, missing SOURCEs, links to nothing
    std::vector<std::string> empty;  // SOURCE folders holding no recording
    std::string list_root;          // absolute folder the listed recordings are mirrored below
};

// Folders are searched in name order; symbolic links to folders are not
// followed; a name that matches but leads to no regular file (a link to
// nothing, a loop of links, a path too long to open) is an error, and so is a
// folder that cannot be looked into (its path too long). Paths of the list `listed` are recordings,
// mirrored below `list_root` when given (one outside it is an error), else
// below the working folder when they are all relative and lie below it, else
// below the deepest folder they all share.
Scan scan_sources(const std::vector<std::string>& sources, const std::vector<std::string>& listed,
                  const Patterns& patterns, const std::string& list_root = "");

// Reads a list of paths, one a line or NUL-separated, from a file or "-"
// for standard input. Returns false with `why` set when it cannot be read.
bool read_list(const std::string& file, bool nul, std::vector<std::string>& out, std::string& why);

// The absolute, lexically normal form of a path (symbolic links kept).
std::string absolute_path(const std::string& path);

// Output folder and stem of a relative recording path: "a/b/rec.rvd" gives
// "a/b" and "rec"; a file at the top gives ".".
void output_names(const std::string& rel, std::string& outdir, std::string& stem);

// The path of `name` in a recording's mirrored folder `outdir` ("." at the
// top) below `root`; relative to OUTROOT when `root` is ""; the folder itself
// when `name` is "".
std::string mirrored(const std::string& root, const std::string& outdir, const std::string& name = "");

}  // namespace campaign
