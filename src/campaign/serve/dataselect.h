// fdsnws-dataselect: the samples of the selected channels with
// start <= t < end, as miniSEED 2 records packed the way export-sds packs
// them (Steim-2, quality D), one trace per wfdisc line; a gap stays a gap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "campaign/serve/archive.h"
#include "campaign/serve/params.h"

namespace campaign::serve {

const ParamNames& dataselect_params();

// A part of one line to send: samples first .. first + count - 1.
struct Piece {
    const ServedLine* line = nullptr;
    int64_t first = 0, count = 0;
};

struct DataselectPlan {
    std::vector<Piece> pieces;  // by codes, then time
    int64_t samples = 0;
};

// The pieces that `selections` and the options in `p` (quality,
// minimumlength, longestonly) pick from `a`; restricted lines only when
// `authorized`. Throws HttpError 400 for a bad parameter, 413 for more than
// `max_samples` samples, the nodata status for none.
DataselectPlan plan_dataselect(const Archive& a, const std::vector<Selection>& selections,
                               const std::map<std::string, std::string>& p, bool authorized, int64_t max_samples);

// Writes the plan's pieces in order as records of `record_length` bytes
// handed to `sink` (a record or a run of whole records at a time): from the recording's REC.mseed where it holds the line
// (stored.h), else packed from the sample files; a file that cannot be read
// throws.
void write_dataselect(const DataselectPlan& plan, int record_length,
                      const std::function<void(const char*, int)>& sink);

// An answer whose every piece is sent from stored records, prepared before
// it is sent: its length is known.
struct StoredAnswer {
    std::vector<StoredPiece> pieces;
    int64_t bytes = 0;
};

// The plan's answer prepared from stored records of `record_length` bytes,
// or nullptr when a piece has none, or the answer would hold more than a
// few MiB of records packed across the windows' edges or open more than a
// few dozen files: it is then written by write_dataselect.
std::shared_ptr<const StoredAnswer> prepare_dataselect(const DataselectPlan& plan, int record_length);

// Hands the prepared answer's records to `sink`, a record or a run of whole
// records at a time.
void write_prepared(const StoredAnswer& answer, const std::function<void(const char*, int)>& sink);

}  // namespace campaign::serve
