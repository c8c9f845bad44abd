// What the server answers from: one committed state of the campaign, read
// through a read session (nothing is written into OUTROOT), with the
// recordings a live convert has committed but not yet moved into place left
// out. A new state is read when the database changes, so recordings placed
// after the server started are served without a restart; an answer keeps
// the state it began with.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "campaign/serve/stored.h"
#include "mseed/mseed.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign::serve {

// A wfdisc line of a placed recording with its SEED codes.
struct ServedLine {
    mseed::Codes codes;
    css::WfdiscLine line;  // path: its sample file
    int64_t start_us = 0, end_us = 0;  // first sample, one sample past the last
    std::string converted_at;  // when its recording was converted (UTC text)
    bool restricted = false;   // in a restricted channel epoch
    // Its recording's REC.mseed (nullptr when it has none) and its trace
    // there: the line's place in its wfdisc file.
    std::shared_ptr<const StoredFile> stored;
    size_t ordinal = 0;
};

// A channel epoch of the station metadata that is restricted.
struct RestrictedEpoch {
    mseed::Codes codes;
    int64_t start_us = 0, end_us = INT64_MAX;
};

struct Archive {
    std::vector<ServedLine> lines;  // by codes, then time
    std::string stationxml;         // campaign.xml, "" when the campaign has none
    std::vector<RestrictedEpoch> restricted;
};

struct ArchiveOptions {
    std::string root;              // OUTROOT
    std::string network, location; // codes of channels the station table gives none
};

class ArchiveSource {
public:
    // Reads the first state; throws std::runtime_error (the session's
    // refusal) when the campaign cannot be served.
    explicit ArchiveSource(const ArchiveOptions& opt);

    // The newest committed state: the one held while the database is
    // unchanged, else a new one. A state that cannot be read (a killed
    // run's unfinished placements, say) is told on standard error and the
    // last one is kept.
    std::shared_ptr<const Archive> current();

private:
    std::shared_ptr<const Archive> read() const;
    std::string stamp() const;

    ArchiveOptions opt_;
    std::mutex mutex_;
    std::string stamp_;
    std::string last_failure_;
    std::shared_ptr<const Archive> archive_;
    // Kept across states: a recording placed once is indexed once.
    std::shared_ptr<RecordIndexes> indexes_ = std::make_shared<RecordIndexes>();
};

}  // namespace campaign::serve
