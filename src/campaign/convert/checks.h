// What a convert run checks of its options before anything is converted or
// created.
#pragma once

#include <set>
#include <string>

#include "campaign/convert/scan.h"

namespace campaign {

// The sample type of a run: the one `asked` for (--type), else the one the
// campaign holds (`held`), else i4. "" with `why` set when another type than the
// campaign's is asked for without --replace.
std::string run_type(const std::set<std::string>& held, const std::string& asked, bool replace, std::string& why);

// Why the JSON report may not be written at `path` (a folder, a recording,
// one of OUTROOT's own files, a file that is not a report, a folder that
// cannot be written), or "". `planned_root` is where OUTROOT is or will be.
std::string report_refused(const std::string& path, const std::string& planned_root, const Patterns& patterns);

}  // namespace campaign
