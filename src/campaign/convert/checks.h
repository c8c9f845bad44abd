// What a convert run checks of its options before anything is converted or
// created.
#pragma once

#include <set>
#include <string>

namespace campaign {

// The sample type of a run: the one `asked` for (--type), else the one the
// campaign holds (`held`), else i4. "" with `why` set when another type than the
// campaign's is asked for without --replace.
std::string run_type(const std::set<std::string>& held, const std::string& asked, bool replace, std::string& why);

}  // namespace campaign
