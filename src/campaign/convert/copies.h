// Telling a copy from its original by name: file managers name a copy made
// beside its original "name (copy)", "name (another copy)", "name (3rd
// copy)", "name - Copy", "name - Copy (2)", "name copy", "name copy 2",
// "Copy of name" or "name (1)".
#pragma once

#include <string>

namespace campaign {

// `name` (a folder's name, or a file's without its extension) without the
// copy marks it ends or starts with; `name` itself when it has none.
std::string without_copy_mark(const std::string& name);

// A file name with the copy marks of its stem removed (its extension kept):
// "r1 (copy).rvd" gives "r1.rvd".
std::string unmarked_file_name(const std::string& name);

// Whether a folder of `path` or the stem of its file name has a copy mark.
bool copy_marked(const std::string& path);

}  // namespace campaign
