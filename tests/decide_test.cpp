// The decision a convert run makes for one recording, from its row, the
// file's state and the options: every case as one row of a table.
#include <gtest/gtest.h>

#include "campaign/convert/decide.h"

namespace {

using campaign::Decision;
using campaign::Facts;
using campaign::RecRow;
using campaign::RecStatus;
using campaign::Rules;
using campaign::Verdict;

// Runs campaign::decide over a table of cases and compares each verdict, and the message where one
// is given, with the expected one. Each case becomes a new Facts, filled from literals alone, and
// goes to decide with the case's Rules. The rows all come from row(), whose size 1000, mtime 5 and
// checksum ending in aa are the baseline: a case tells of a changed file by departing from these
// numbers. The cases do not depend on each other, so their order in the table is free.
RecRow row(RecStatus status) {
    RecRow r;
    r.source = "/src/a.rvd";
    r.size = 1000;
    r.mtime_ns = 5;
    r.xxh3 = "00000000000000aa";
    r.status = status;
    // A done row has no message by default because the message itself matters: an unchanged file
    // is skipped with an empty one, but refreshed when the row names a lacking output.
    r.message = status == RecStatus::done ? "" : "earlier failure";
    return r;
}

TEST(Decide, EveryCaseOfRowFileAndOptions) {
    // The rows differ from done only in status, so a different verdict for the same file comes
    // from the status alone. Cases keep pointers to them, so they must outlive the table.
    const RecRow done = row(RecStatus::done), changed = row(RecStatus::changed), failed = row(RecStatus::failed),
                 conflict = row(RecStatus::conflict), other = [] {
                     RecRow r = row(RecStatus::done);
                     // Same checksum under another path: this row serves as the twin, and its path
                     // is the one the copy and move messages name.
                     r.source = "/old/a.rvd";
                     return r;
                 }(),
                 lacking = [] {
                     RecRow r = row(RecStatus::done);
                     r.message = "Cannot write a.mseed: no network code";
                     return r;
                 }();
    // Filled by position, so a new field belongs at the end with a default; put in the middle, it
    // would shift the values of the longer cases, and neighbouring bools would swap without a
    // compile error.
    struct Case {
        const char* name;
        // nullptr: the campaign has no row for this path yet.
        const RecRow* row;
        int64_t size, mtime;
        // Decisions can take two steps: with mtime 6 against the row's 5, no checksum gives
        // identify, then ...aa gives refresh and ...bb gives changed.
        const char* xxh3;
        Rules rules;
        Verdict want;
        const char* message;  // nullptr: not checked
        bool readable = true;
        // Set without a checksum, it turns the convert of a new recording into identify, as the
        // content must be read before a twin can be confirmed.
        bool may_have_twin = false;
        const RecRow* twin = nullptr;
        bool twin_present = false;
        bool earlier_twin = false;
        bool formats_held = true, type_held = true;
        // A path here gives changed, with the path in the message, or convert under replace.
        const char* missing_output = "";
        const char* other_options = "";
        // Separates a move from a copy: with the twin's file gone, true gives moved and false
        // gives duplicate. With the twin still present, true makes this path the original and the
        // twin its copy.
        bool takes_over = false;
    };
    // The order is replace, retry, verify; the table's {true, false, true} is therefore replace
    // and verify together.
    const Rules plain, replace{true, false, false}, retry{false, true, false}, verify{false, false, true};
    // Neighbouring cases often differ in one fact, to show what tips the verdict: a failed row at
    // size 1000 stays failed unless retried, but at size 1200 it is converted without retry.
    const Case cases[] = {
        {"unreadable", nullptr, 0, 0, "", plain, Verdict::failed, "cannot", false},
        {"unreadable, converted before", &done, 0, 0, "", plain, Verdict::failed, "cannot", false},
        {"new", nullptr, 1000, 5, "", plain, Verdict::convert, nullptr},
        {"unchanged", &done, 1000, 5, "", plain, Verdict::skip, nullptr},
        {"unchanged, verified", &done, 1000, 5, "", verify, Verdict::identify, nullptr},
        {"verified equal", &done, 1000, 5, "00000000000000aa", verify, Verdict::skip, nullptr},
        {"verified different", &done, 1000, 5, "00000000000000bb", verify, Verdict::changed,
         "changed since it was converted (checksum 00000000000000aa -> 00000000000000bb); --replace converts it again"},
        {"verified different, replaced", &done, 1000, 5, "00000000000000bb", {true, false, true}, Verdict::convert,
         nullptr},
        {"new size", &done, 900, 5, "", plain, Verdict::changed,
         "changed since it was converted (size 1000 -> 900); --replace converts it again"},
        {"new size, replaced", &done, 900, 5, "", replace, Verdict::convert, nullptr},
        {"touched: read first", &done, 1000, 6, "", plain, Verdict::identify, nullptr},
        {"touched, same content", &done, 1000, 6, "00000000000000aa", plain, Verdict::refresh, nullptr},
        {"touched, new content", &done, 1000, 6, "00000000000000bb", plain, Verdict::changed, nullptr},
        {"a found change is read again", &changed, 1000, 5, "", plain, Verdict::identify, nullptr},
        {"a found change that stays", &changed, 1000, 5, "00000000000000bb", plain, Verdict::changed, nullptr},
        {"a found change undone", &changed, 1000, 5, "00000000000000aa", plain, Verdict::refresh, nullptr},
        {"a format asked for later", &done, 1000, 5, "", plain, Verdict::add_formats, nullptr, true, false,
         nullptr, false, false, false},
        {"another type, replaced", &done, 1000, 5, "", replace, Verdict::convert, nullptr, true, false, nullptr,
         false, false, true, false},
        {"failed before", &failed, 1000, 5, "", plain, Verdict::failed, "earlier failure"},
        {"failed before, retried", &failed, 1000, 5, "", retry, Verdict::convert, nullptr},
        {"failed before, then changed", &failed, 1200, 5, "", plain, Verdict::convert, nullptr},
        {"a conflict before", &conflict, 1000, 5, "", plain, Verdict::convert, nullptr},
        {"looks like another: read first", nullptr, 1000, 5, "", plain, Verdict::identify, nullptr, true, true},
        {"a copy of a converted one", nullptr, 1000, 5, "00000000000000aa", plain, Verdict::duplicate,
         "a copy of /old/a.rvd", true, true, &other, true},
        {"a converted one moved here", nullptr, 1000, 5, "00000000000000aa", plain, Verdict::moved,
         "moved from /old/a.rvd", true, true, &other, false, false, true, true, "", "", true},
        {"a converted one moved, to another path of the run", nullptr, 1000, 5, "00000000000000aa", plain,
         Verdict::duplicate, "a copy of /old/a.rvd", true, true, &other, false},
        {"the original of a converted copy", nullptr, 1000, 5, "00000000000000aa", plain, Verdict::moved,
         "the original of /old/a.rvd, which is now its copy", true, true, &other, true, false, true, true, "", "",
         true},
        {"a copy of one earlier in the run", nullptr, 1000, 5, "00000000000000aa", plain, Verdict::duplicate,
         nullptr, true, true, nullptr, false, true},
        {"a failed path now a copy", &failed, 1000, 5, "00000000000000aa", retry, Verdict::duplicate, nullptr, true,
         true, &other, true},
        {"an output asked for earlier lacking, none now", &lacking, 1000, 5, "", plain, Verdict::refresh, nullptr},
        {"an output asked for earlier lacking, asked again", &lacking, 1000, 5, "", plain, Verdict::add_formats,
         nullptr, true, false, nullptr, false, false, false},
        {"an output gone", &done, 1000, 5, "00000000000000aa", verify, Verdict::changed,
         "its output /out/a.SHZ is missing; --replace converts it again", true, false, nullptr, false, false, true,
         true, "/out/a.SHZ"},
        {"an output gone, replaced", &done, 1000, 5, "", {true, false, true}, Verdict::convert, nullptr, true, false,
         nullptr, false, false, true, true, "/out/a.SHZ"},
        {"converted with other options", &done, 1000, 5, "", plain, Verdict::other_options,
         "converted with other options: --split-at-time-jumps (was off)", true, false, nullptr, false, false, true, true,
         "", "--split-at-time-jumps (was off)"},
        {"converted with other options, replaced", &done, 1000, 5, "", replace, Verdict::convert, nullptr, true, false,
         nullptr, false, false, true, true, "", "--split-at-time-jumps (was off)"},
        // A change of content is told first: other options do not hide it.
        {"other options, changed", &done, 900, 5, "", plain, Verdict::changed, nullptr, true, false, nullptr, false,
         false, true, true, "", "--split-at-time-jumps (was off)"},
        {"other options, touched: read first", &done, 1000, 6, "", plain, Verdict::identify, nullptr, true, false,
         nullptr, false, false, true, true, "", "--split-at-time-jumps (was off)"},
    };
    for (const Case& c : cases) {
        Facts f;
        f.row = c.row;
        f.readable = c.readable;
        // The reason must come back as the message, even when the recording has a done row.
        f.why = c.readable ? "" : "cannot";
        f.st.size = c.size;
        f.st.mtime_ns = c.mtime;
        f.xxh3 = c.xxh3;
        f.may_have_twin = c.may_have_twin;
        f.twin = c.twin;
        f.twin_present = c.twin_present;
        f.takes_over = c.takes_over;
        f.earlier_twin = c.earlier_twin;
        f.formats_held = c.formats_held;
        f.type_held = c.type_held;
        f.missing_output = c.missing_output;
        f.other_options = c.other_options;
        const Decision d = campaign::decide(f, c.rules);
        // Comparing names makes a mismatch print words, and the std::string makes it a comparison
        // of text, not of pointers. EXPECT lets the remaining cases run after a failure.
        EXPECT_EQ(campaign::verdict_name(d.verdict), std::string(campaign::verdict_name(c.want))) << c.name;
        // Keeps the null pointer of an unchecked message out of the string comparison.
        if (c.message) {
            EXPECT_EQ(d.message, c.message) << c.name;
        }
    }
}

}  // namespace
