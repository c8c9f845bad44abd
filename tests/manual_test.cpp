// Every exit status keldro can end with is in its manual page's EXIT STATUS
// section and in the README's list of statuses, so that neither misses one;
// every command keldro-batch has is in its manual page and the README's
// usage block, the options of cut each where the manual describes options.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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

// The names listed under `heading` (a line "Subcommands:" or "Options:")
// of a --help text: a subcommand's name, an option's long names.
std::vector<std::string> listed(const std::string& help, const std::string& heading) {
    std::vector<std::string> out;
    const std::string part = section(help, "\n" + heading + "\n", "\n\n");
    const std::regex item(heading == "Subcommands:" ? R"(\n  ([a-z][a-z-]*) )" : R"(\n  (?:-[a-zA-Z0-9],)?--([a-z][a-z-]*))");
    for (std::sregex_iterator m(part.begin(), part.end(), item), end; m != end; ++m) out.push_back((*m)[1]);
    return out;
}

// Whether `text` names the option --`name` (not a longer one).
bool names_option(const std::string& text, const std::string& name) {
    return std::regex_search(text, std::regex("--" + name + "(?![a-z-])"));
}

TEST(Manual, EveryBatchCommandHasItsEntryAndUsageLine) {
    const e2e::RunResult help = e2e::run({KELDRO_BATCH_EXE, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::vector<std::string> commands = listed(help.out, "Subcommands:");
    ASSERT_GE(commands.size(), 16u) << help.out;
    // The manual with roff's "\-" as '-'.
    std::string man = e2e::read_file(std::string(KELDRO_SOURCE_DIR) + "/man/keldro-batch.1");
    for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.erase(at, 1);
    const std::string synopsis = section(man, "\n.SH SYNOPSIS\n", "\n.SH ");
    const std::string entries = section(man, "\n.SH COMMANDS\n", "\n.SH ");
    const std::string readme = e2e::read_file(std::string(KELDRO_SOURCE_DIR) + "/README.md");
    const std::string usage = section(readme, "\nkeldro-batch convert SOURCE... --out OUTROOT", "\n```");
    ASSERT_FALSE(synopsis.empty() || entries.empty()) << "man/keldro-batch.1 lacks SYNOPSIS or COMMANDS";
    ASSERT_FALSE(usage.empty()) << "README.md has no keldro-batch usage block";
    for (const std::string& c : commands) {
        EXPECT_NE(synopsis.find("\n.B keldro-batch " + c + "\n"), std::string::npos) << "SYNOPSIS lacks " << c;
        // An entry of its own: a tagged paragraph, not a paragraph run into the last.
        EXPECT_NE(entries.find("\n.TP\n.B " + c + "\n"), std::string::npos) << "COMMANDS lacks an entry " << c;
        EXPECT_NE(usage.find("\nkeldro-batch " + c + " "), std::string::npos) << "README.md's usage lacks " << c;
    }

    // cut's options, each in its entry or with an entry in OPTIONS; the
    // event options in OPTIONS.
    const e2e::RunResult cut_help = e2e::run({KELDRO_BATCH_EXE, "cut", "--help"});
    ASSERT_EQ(cut_help.status, 0) << cut_help.err;
    const std::string cut = section(entries, "\n.TP\n.B cut\n", "\n.TP\n");
    const std::string options = section(man, "\n.SH OPTIONS\n", "\n.SH ");
    ASSERT_FALSE(cut.empty() || options.empty());
    // Each OPTIONS entry: its tag line and the line after it.
    std::vector<std::pair<std::string, std::string>> tags;
    for (size_t at = options.find("\n.TP\n"); at != std::string::npos; at = options.find("\n.TP\n", at + 1)) {
        const size_t tag = at + 5, next = options.find('\n', tag) + 1;
        tags.emplace_back(options.substr(tag, next - tag), options.substr(next, options.find('\n', next) - next));
    }
    const std::vector<std::string> cut_options = listed(cut_help.out, "Options:");
    ASSERT_GE(cut_options.size(), 10u) << cut_help.out;
    for (const std::string& o : cut_options) {
        if (o == "help") continue;
        bool tagged = false;
        for (const auto& t : tags) tagged = tagged || names_option(t.first, o);
        EXPECT_TRUE(names_option(cut, o) || tagged) << "cut's --" << o << " is described nowhere";
    }
    for (const std::string o : {"events", "before", "after"}) {
        bool entry = false;
        for (const auto& t : tags) entry = entry || (names_option(t.first, o) && t.second == ".RB ( cut )");
        EXPECT_TRUE(entry) << "OPTIONS lacks an entry for cut's --" << o;
    }
}

}  // namespace
