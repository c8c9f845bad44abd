// Finding the recordings of a campaign: SOURCE arguments (recordings or
// folders searched recursively) and lists of paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign/session/tree.h"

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


}  // namespace campaign
