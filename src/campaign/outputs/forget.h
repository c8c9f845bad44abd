// keldro-batch forget: drops recordings from a campaign's database (and, if
// asked, their output files), so that recordings gone from their SOURCE do
// not stay in it for ever.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace campaign {

struct ForgetOptions {
    std::string root;                // OUTROOT
    std::vector<std::string> paths;  // recordings or folders, absolute or relative to the working folder
    bool outputs = false;            // remove their output files too
    const std::atomic<int>* stop = nullptr;  // ends its wait for another run
};

// Removes the rows of every recording a path names (a folder names all below
// it) with their wfdisc lines in one transaction, then their output files
// with `outputs`, and rewrites campaign.wfdisc. A path naming no row is an
// error (status 1) and nothing is changed.
int run_forget(const ForgetOptions& opt);

}  // namespace campaign
