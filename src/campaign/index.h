// The campaign index OUTROOT/campaign.wfdisc, and the reports read from the
// database: counts per status and the gaps of each station and channel.
#pragma once

#include <functional>
#include <atomic>
#include <string>
#include <vector>

#include "campaign/db.h"

namespace campaign {

// The index line of a stored line: the recording's own line with its
// folder relative to OUTROOT as dir and its campaign wfid.
std::string campaign_line(const WfRow& row);

// Gives new lines their wfids and rewrites OUTROOT/campaign.wfdisc from the
// database, one line at a time, unless the file is the one last written from
// the same lines. Returns "" or what went wrong.
std::string write_index(Db& db, const std::string& root);

std::string status_text(Db& db, const std::string& root);
// The gaps and overlaps of each station and channel, handed to `out` one
// station and channel at a time as the lines are read.
void write_gaps(Db& db, const std::function<void(const std::string&)>& out);
std::string gaps_text(Db& db);

// The commands over a campaign's index and reports. index folds the shard
// databases and writes campaign.wfdisc; with `stations`, the station table
// is applied to the campaign's lines and its station files are written. A
// stop signal ends its wait for another run.
int run_index(const std::string& root, const std::string& stations = "", const std::atomic<int>* stop = nullptr);
int run_status(const std::string& root);
int run_gaps(const std::string& root);

}  // namespace campaign
