// keldro-batch rebuild: a campaign database made again from the converted
// tree and the recordings, for a campaign whose keldro.sqlite was lost or
// emptied; and the check that keeps convert and index from rewriting the
// index of such a campaign from a database that knows none of its outputs.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace campaign {

struct RebuildOptions {
    std::string root;                  // OUTROOT
    std::vector<std::string> sources;  // SOURCE folders or recordings, as convert takes them
    std::vector<std::string> match, exclude;
    std::string stations;              // station table (CSV), "" for none
    const std::atomic<int>* stop = nullptr;
};

// Recreates OUTROOT/keldro.sqlite from each REC.wfdisk of the tree and the
// recording under a SOURCE that is mirrored to it (its size, time and
// checksum), with the wfids campaign.wfdisc gives its lines; written into a
// temporary file, renamed into place. With a station table, the campaign is
// calibrated and its station files written as index --stations does. The
// index is written when every output was taken. Statuses: 0 all taken, 1
// outputs or recordings that could not be taken (told, left out), 2 usage
// errors and a database that holds rows, 128 + N stopped by signal N.
int run_rebuild(const RebuildOptions& opt);

}  // namespace campaign
