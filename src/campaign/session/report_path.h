// Where a report of keldro-batch may be written: the one check of every
// path a command writes a file of its own at (convert --report, cut
// --report, report --out, serve --log, the files of responses --out).
#pragma once

#include <string>

#include "campaign/session/tree.h"

namespace campaign {

class Db;

enum class ReportKind {
    json,      // the JSON outcome of convert or cut
    page,      // the HTML page of `report`
    log,       // serve's access log, appended to: an existing file must be empty or one such log
    response,  // a response file `responses` names after its channel: one there is an earlier run's
};

// The marks our writers put into what they write, by which an existing
// file is known as a report that may be replaced: the JSON reports'
// "written_by" member and the page's generator line.
constexpr const char* kReportWriter = "keldro-batch";
constexpr const char* kPageMark = "<meta name=\"generator\" content=\"keldro-batch report\">";

// Why the report may not be written at `path` (`option` names it in the
// message, "" for a default path), or "". Refused: a folder, a link, a
// device or anything but a regular file; the name of a recording (under
// `patterns`) or a recording of the campaign; one of the campaign's own
// files (below `root`, where OUTROOT is or will be: its databases and their
// side files, the lock, campaign.*, the staging folder, an output of a
// recording of `db`); an existing file that is not a report of this kind
// that keldro-batch wrote; a folder that cannot be written. `db` may be
// nullptr (no campaign yet).
std::string report_refused(const std::string& option, const std::string& path, ReportKind kind,
                           const std::string& root, const Patterns& patterns, Db* db);

}  // namespace campaign
