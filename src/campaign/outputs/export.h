// What keldro-batch makes from converted recordings besides CSS 3.0: the
// miniSEED file of a recording, an SDS archive of the whole campaign, and
// quick-look pictures of wfdisc files.
#pragma once

#include <functional>
#include <atomic>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "mseed/mseed.h"
#include "plot/plot.h"
#include "stations/station_table.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

// Writes `mseed_path` from the CSS files of one conversion, indexed by
// `wfdisc_path` (their sample files are in the same folder): every line its
// own trace; messages name the wfdisc file `shown`. The codes of a line
// come from the row of `stations` for it (net, loc, seedchan), else from
// `network`, `location` and its channel name. "" or why not, naming the line
// and channel.
std::string write_recording_mseed(const std::string& wfdisc_path, const std::string& mseed_path,
                                  const std::string& shown, const std::string& network,
                                  const std::string& location, int record_length, unsigned threads,
                                  const StationTable* stations = nullptr);

// The SEED codes of a line: network and location from the station table's
// row for it (nullptr: no table), else `network` and `location`; the station
// code from the row's seedsta, else the line's sta; the channel code from the
// row's seedchan, else the channel name when it is one. "" or why the line
// has none.
std::function<std::string(const css::WfdiscLine&, mseed::Codes&)> codes_from(const StationTable* table,
                                                                             const std::string& network,
                                                                             const std::string& location);

// A done recording's wfdisc file below `root`, as export-sds reads it: the
// sample files are taken from the file's own folder, whatever its dir
// column says; messages name it by its path below `root`.
css::Wfdisc recording_index(const std::string& root, const RecRow& r);

struct SdsOptions {
    std::string root;      // OUTROOT
    std::string sds;       // SDSROOT
    std::string stations;  // station table (CSV) giving the codes, "" for none
    std::string network;   // SEED network and location codes of the channels
    std::string location;  // the table gives none for
    int record_length = 4096;
    // Times corrected by the stations' clock models (correct.h). A tree
    // holds raw or corrected data, never both.
    bool correct_time = false;
    // The part to export: day files of these stations (all when empty) and
    // of the UTC days that [start, end) touches (epoch seconds).
    std::vector<std::string> sta;
    bool has_start = false, has_end = false;
    double start = 0, end = 0;
    const std::atomic<int>* stop = nullptr;  // a signal number here stops it after the day file it writes
};

// Exports every done recording of the campaign into the day files of an SDS
// archive. Day files touched by recordings not yet exported there (or
// converted again since, or exported with other codes) are rebuilt whole from
// the campaign; the rest are left alone. With a part given, only its day
// files are looked at. Day files are built one at a time, each sample file
// open only while its samples are packed. The database keeps what was
// exported in its table sds_exports. Prints a summary line on every exit but
// a usage error (status 2); exit status 0, or 1 when anything failed.
int run_export_sds(const SdsOptions& opt);

// Runs `draw`, which draws a picture and returns the status; a
// plot::UsageError it throws gives status 2, any other exception 1, each
// told on standard error.
int run_picture(const std::function<int()>& draw);

// Draws the picture of `req`; prints its name when none was given. Status 0,
// 1 when nothing can be drawn (no data in the window, no such station or
// channel), 2 for a request that is wrong (the picture's name, the window).
int run_plot(const plot::Request& req);

}  // namespace campaign
