// Every exit status keldro can end with is in its manual page's EXIT STATUS
// section and in the README's list of statuses, so that neither misses one.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"

namespace {

// The text from the line `start` up to the next line that begins with
// `next`, or "" when `start` is missing.
std::string section(const std::string& text, const std::string& start, const std::string& next) {
    size_t from = text.find(start);
    if (from == std::string::npos) return "";
    size_t to = text.find(next, from + start.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

struct Status {
    const char* status;
    const char* man_tag;     // the line in the manual's list
    const char* readme_text; // the item of the README's list
};

// 0: converted, usage text, --help, --version; 1: refused or a failed pass;
// 2: the recording cannot be opened; 251: a command-line error (-5);
// 128+N: stopped by signal N.
const Status kStatuses[] = {
    {"0", "\n.B 0\n", "- 0 "},
    {"1", "\n.B 1\n", "- 1 "},
    {"2", "\n.B 2\n", "- 2 "},
    {"251", "\n.B 251\n", "- 251 "},
    {"128+N", "128", "- 128+"},
};

TEST(Manual, EveryExitStatusIsDocumented) {
    std::string man = e2e::read_file(std::string(KELDRO_SOURCE_DIR) + "/man/keldro.1");
    std::string man_statuses = section(man, "\n.SH EXIT STATUS\n", "\n.SH ");
    ASSERT_FALSE(man_statuses.empty()) << "man/keldro.1 has no EXIT STATUS section";
    std::string readme = e2e::read_file(std::string(KELDRO_SOURCE_DIR) + "/README.md");
    std::string readme_statuses = section(readme, "Exit statuses:\n\n", "\n\n");
    ASSERT_FALSE(readme_statuses.empty()) << "README.md has no \"Exit statuses:\" list";
    for (const Status& s : kStatuses) {
        EXPECT_NE(man_statuses.find(s.man_tag), std::string::npos) << "man/keldro.1 lacks status " << s.status;
        EXPECT_NE(readme_statuses.find(s.readme_text), std::string::npos)
            << "README.md lacks status " << s.status;
    }
}

}  // namespace
