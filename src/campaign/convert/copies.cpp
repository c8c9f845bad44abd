#include "campaign/convert/copies.h"

#include <regex>

namespace campaign {

namespace {

// The marks, each leaving the name it was added to in the first group.
const std::regex& marks() {
    static const std::regex re(
        "^(.*[^ ]) \\((copy|another copy|[0-9]*(1st|2nd|3rd|[0-9]th) copy|copy [0-9]+)\\)$"  // name (copy), (3rd copy)
        "|^(.*[^ ]) - copy( \\([0-9]+\\))?$"                                                // name - Copy (2)
        "|^(.*[^ ]) copy( [0-9]+)?$"                                                        // name copy 2
        "|^(.*[^ ]) ?\\([0-9]+\\)$"                                                         // name (1), name(1)
        "|^copy (\\([0-9]+\\) )?of (.+)$",                                                  // Copy (2) of name
        std::regex::ECMAScript | std::regex::icase);
    return re;
}

// Whether `name` may hold a mark at all: most names have neither a
// parenthesis nor "copy", and are not matched against the marks.
bool may_be_marked(const std::string& name) {
    if (name.find(')') != std::string::npos) return true;
    for (size_t i = 0; i + 4 <= name.size(); ++i)
        if ((name[i] | 0x20) == 'c' && (name[i + 1] | 0x20) == 'o' && (name[i + 2] | 0x20) == 'p' &&
            (name[i + 3] | 0x20) == 'y')
            return true;
    return false;
}

}  // namespace

std::string without_copy_mark(const std::string& name) {
    if (!may_be_marked(name)) return name;
    std::string n = name;
    std::smatch m;
    // Marks add up: a copy of a copy is "name (copy) (copy)".
    while (std::regex_match(n, m, marks())) {
        for (int g : {1, 4, 6, 8, 10})
            if (m[g].matched) {
                n = m[g].str();
                break;
            }
    }
    return n;
}

std::string unmarked_file_name(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return without_copy_mark(name);
    return without_copy_mark(name.substr(0, dot)) + name.substr(dot);
}

bool copy_marked(const std::string& path) {
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(from, slash - from);
        const std::string bare = slash == path.size() ? unmarked_file_name(part) : without_copy_mark(part);
        if (!part.empty() && bare != part) return true;
        from = slash + 1;
    }
    return false;
}

}  // namespace campaign
