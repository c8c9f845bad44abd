// The campaign index OUTROOT/campaign.wfdisc, and the reports read from the
// database: counts per status and the gaps of each station and channel.
#pragma once

#include <functional>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

// The index line of a stored line: the recording's own line with its
// folder relative to OUTROOT as dir and its campaign wfid.
std::string campaign_line(const WfRow& row);

// Gives new lines their wfids and rewrites OUTROOT/campaign.wfdisc from the
// database, one line at a time, unless the file is the one last written from
// the same lines. Returns "" or what went wrong.
std::string write_index(Db& db, const std::string& root);

// What status tells of a campaign.
struct CampaignState {
    int64_t recordings = 0, lines = 0;
    std::map<std::string, int> count;  // done, failed, changed, conflict and missing
    int with_warnings = 0;             // done recordings whose conversion warned
    struct Entry {
        std::string source, status, message;
    };
    std::vector<Entry> not_done;  // failed, changed or in conflict, in id order
    std::vector<Entry> missing;   // gone from their SOURCE, by source
    std::vector<std::pair<std::string, std::string>> duplicates;  // copy, the converted recording
    std::vector<std::string> uncalibrated;                         // "STA CHAN"
    // Each warning text once, in the order first met, with its recordings.
    std::vector<std::pair<std::string, std::vector<std::string>>> warnings;
    std::vector<std::pair<std::string, std::string>> waiting;  // source, staging folder not yet moved
    // Done recordings cut short, in id order: what their channels lack at the
    // end (RecRow's missing_samples and missing_seconds).
    struct Ended {
        std::string source;
        int64_t samples = 0;
        double seconds = 0;
    };
    std::vector<Ended> ended_early;
};
// "N samples (S s) missing at the end" of a recording cut short.
std::string ended_early_text(const CampaignState::Ended& e);
CampaignState campaign_state(Db& db);
std::string status_text(Db& db, const std::string& root);
std::string status_text(const CampaignState& st, Db& db, const std::string& root);
// How a line starting at `time` follows one whose samples end at `next`
// (one sample interval `dt` past its last): 1 a gap, -1 an overlap (more
// than 1.5 samples either way), 0 joined.
int seam_between(double next, double time, double dt);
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
