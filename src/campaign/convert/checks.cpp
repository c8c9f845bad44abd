/*
 * Settles the one sample type of a whole run before it starts, from the types already held.
 */
#include "campaign/convert/checks.h"

namespace campaign {

std::string run_type(const std::set<std::string>& held, const std::string& asked, bool replace, std::string& why) {
    if (asked.empty()) return held.empty() ? "i4" : *held.begin();
    // With i4 and s4 held, asking for i4 is refused too: one type must cover all.
    if (!replace && !held.empty() && (held.size() > 1 || *held.begin() != asked)) {
        std::string types;
        for (const std::string& t : held) types += (types.empty() ? "" : ", ") + t;
        why = "the campaign holds " + types + " samples, not " + asked + "; --replace converts every recording to " +
              asked;
        return "";
    }
    return asked;
}

}  // namespace campaign
