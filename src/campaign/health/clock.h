// The clock model of each station: the offset of its block headers' stamps
// from the sample clock (the times the converter gives the samples), fitted
// over all its recordings in time order as a straight line, piecewise
// between jumps of the stamps and restarts of the recorder.
//
// The stamps are whole seconds, so a drift shows as steps of one second:
// the fit runs over hours and days, not block by block. A step the piece's
// line does not predict (by more than kJumpResidual), or any change of more
// than a second from one block to the next, begins a new piece.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

// Seconds between two values the stamps can take.
constexpr double kStampResolution = 1.0;

// A stretch of blocks of one recording whose stamps differ from their
// implied times by the same amount: the fit's input.
struct ClockSegment {
    std::string source;
    int64_t block = 0;    // first block
    int64_t blocks = 0;   // blocks of the stretch
    double time = 0;      // implied time of its first block (sample clock)
    double step = 0;      // seconds from one block to the next
    double diff = 0;      // stamp minus implied time
    bool recording_start = false;  // the first stretch of a recording
    double recording_end = 0;      // implied time after the recording's last block (first stretch only)
};

// One straight line: offset(t) = offset + ppm * 1e-6 * (t - start).
struct ClockPiece {
    std::string sta;
    std::string begins = "first";  // "first", "jump" or "restart"
    std::string source;            // recording and block it begins at
    int64_t block = 0;
    double start = 0, end = 0;     // sample-clock times of its first and last block
    int64_t recordings = 0, blocks = 0;
    double offset = 0;       // seconds the stamps run ahead at `start`
    double ppm = 0;          // drift rate of the stamps against the sample clock
    double ppm_spread = 0;   // standard error of the rate
    double rms = 0;          // residual of the blocks' differences from the line
    double max_residual = 0;
    double step = 0;         // for a jump: the difference from what the piece before predicted
    double at(double t) const { return offset + ppm * 1e-6 * (t - start); }
};

// A station's pieces in time order, and what it lacks.
struct StationClock {
    std::string sta;
    int64_t recordings = 0;       // recordings read
    int64_t without_stamps = 0;   // of them, those whose headers carry no stamps
    std::vector<ClockPiece> pieces;
    std::string note;             // why there is no model ("" when there is one)
};

// Fits one station's segments (in time order).
StationClock fit_station(const std::string& sta, const std::vector<ClockSegment>& segments, int64_t recordings,
                         int64_t without_stamps);

// A station's inputs: its segments in time order, its recordings read and
// of them those whose headers carry no stamps.
struct StationInputs {
    std::vector<ClockSegment> segments;
    int64_t recordings = 0, without_stamps = 0;
};
std::map<std::string, StationInputs> clock_segments(Db& db);

// Fits every station again from the database's inputs and replaces the
// stored models. The caller holds the transaction.
void refit_clocks(Db& db);

// The stored models, by station.
std::vector<StationClock> stored_clocks(Db& db);

// The piece that holds time t (sample clock) of a station's model: the last
// one beginning at or before t, else the first; none without pieces.
const ClockPiece* piece_at(const StationClock& c, double t);

}  // namespace campaign
