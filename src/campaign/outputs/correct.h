// Times corrected by the stations' clock models on the way out: a trace's
// start moved by the model's offset there, every record's start by the
// model's offset at its own time, with the time correction field, the
// "time correction applied" flag, quality code Q and the timing flags that
// say how well the stamps under the record agree with the model. The CSS
// files and the database keep the sample clock's times.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "campaign/health/clock.h"
#include "mseed/mseed.h"

namespace campaign {

class ClockCorrector {
public:
    explicit ClockCorrector(Db& db);

    // Corrects `t`, a trace of station `sta` and channel `chan`: what was
    // applied (the model's piece, the offset at the trace's start, the
    // rate, the largest correction), or null for a station without a model
    // (said once, through warnings()).
    nlohmann::json correct(const std::string& sta, const std::string& chan, mseed::TraceSource& t);

    // "station S has no clock model (why): its data are not corrected", once a station.
    std::vector<std::string> take_warnings();

private:
    std::map<std::string, StationClock> clocks_;
    std::map<std::string, std::vector<ClockSegment>> segments_;
    std::mutex mutex_;  // correct() may be called from several threads
    std::set<std::string> told_;
    std::vector<std::string> warnings_;
};

// The timing of one record of a station's model, the record spanning
// [start, end) on the sample clock: the correction there, the timing
// quality from the stamps under it, clock locked where there are stamps,
// questionable where they lie off the model by more than the stamps'
// resolution.
mseed::RecordTiming record_timing(const StationClock& clock, const std::vector<ClockSegment>& segments,
                                  double start, double end);

}  // namespace campaign
