// keldro-batch cut: time windows of the campaign's channels written out as
// CSS 3.0, miniSEED or SAC; one window, or one per event of a catalogue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

struct CutOptions {
    std::string root;  // OUTROOT
    std::string out;   // the window's folder, or the folder of the event folders
    double start = 0, end = 0;  // the one window, [start, end)
    std::vector<std::string> sta, chan;  // all when empty
    std::string format = "css";          // css, mseed or sac
    std::string events;                  // catalogue, "" for the one window
    double before = 0, after = 0;        // an event's window: [origin - before, origin + after)
    std::string network, location;       // SEED codes of channels the database gives none
    int record_length = 4096;            // of miniSEED records
    bool correct_time = false;           // miniSEED times corrected by the clock models (correct.h)
    unsigned jobs = 0;                   // windows written at once; 0: the number of CPUs
    std::string report;                  // JSON report, "" for none
    const std::atomic<int>* stop = nullptr;
};

// A run of samples of one line that a segment takes.
struct CutPiece {
    size_t line = 0;    // index into the lines planned over
    int64_t first = 0;  // first sample of the line taken
    int64_t count = 0;
};

// Samples of one channel without a gap, joined across the lines (and so the
// recordings) they come from.
struct CutSegment {
    std::string sta, chan;
    double rate = 0;
    double start = 0;  // time of its first sample
    int64_t nsamp = 0;
    std::vector<CutPiece> pieces;
};

// The segments of the window [t0, t1) over `lines` (by sta, chan and time,
// as cut_lines gives them) for the stations and channels asked for (all when
// empty): the samples whose times t satisfy t0 <= t < t1. A line that
// carries on where the last ended (within half a sample, at the same rate)
// joins its segment; samples of a line that overlap the segment are left
// out; a gap, another rate or another chanid (channel epoch) begins a new
// segment. By sta, chan and time.
std::vector<CutSegment> plan_window(const std::vector<CutLine>& lines, double t0, double t1,
                                    const std::vector<std::string>& sta, const std::vector<std::string>& chan);

// Runs the cut. Bad input (times, catalogue, a window outside the
// campaign, stations or channels it does not hold, channels without SEED
// codes for miniSEED or SAC) is told with its file and line or event and
// gives status 2 before anything is written. Window folders are written
// whole into a temporary folder and renamed into place, so that a stopped
// run leaves each complete or absent; a re-run leaves complete ones alone.
// Prints a line per window and a summary, and writes the JSON report when
// asked. Status 0; 1 when a window failed (or the one window has no data);
// 128 + N when stopped by signal N.
int run_cut(const CutOptions& opt);

}  // namespace campaign
