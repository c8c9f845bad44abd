// The station table: one row per channel epoch, read from a CSV file with a
// header line, and the lookups that put its calibration on wfdisc records.
//
// Columns (any order, named by the header; names are case-insensitive):
//   net, sta, loc, chan, ondate, offdate, lat, lon, elev, edepth, hang, vang,
//   calib, calper, instype, descrip, and optionally seedchan, staname,
//   recsta, seedsta and restricted.
// recsta is the station name as the recorder writes it when it differs
// from sta: the row then applies to recordings of recsta, archived as sta.
// Rows of different recsta apply to different recordings and may overlap.
// seedsta is the SEED station code (at most 5 characters) when it differs
// from sta (at most 6). restricted (yes or no, no when empty) marks an
// embargoed channel epoch: served to authenticated users only.
// Fields are separated by commas, semicolons or tabs (the one the header
// line holds); a UTF-8 byte-order mark before the header is skipped.
// ondate and offdate are ISO dates or date-times (YYYY-MM-DD, optionally
// followed by T or a blank and hh:mm or hh:mm:ss[.fff], optionally Z), taken
// as UTC; an empty offdate leaves the epoch open. A row applies from its
// ondate up to, not including, its offdate. elev and edepth are in metres,
// calib in nm/count at the period calper (s), hang and vang in degrees.
//
// A row may also describe the channel's response, by the sensor's physical
// parameters (sensor_fn Hz, sensor_damping as a fraction of critical,
// sensor_gain V per m/s) or a StationXML file of its response
// (sensor_response), then optionally preamp_gain (V/V), then the digitizer's
// digitizer_gain (counts per volt) or file (digitizer_response); file names
// are relative to the table's folder. calib then follows from the response
// at calper: an empty calib takes it, a given one must agree within 5 %.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stations/response.h"
#include "wfdisc/wfdisc.h"

struct StationRow {
    size_t line = 0;  // line of the file the row is on
    std::string net, sta, loc, chan, seedchan, staname, instype, descrip, recsta, seedsta;
    double ondate = 0;   // epoch seconds
    double offdate = 0;  // epoch seconds; meaningless when open
    bool open = true;    // no offdate
    double lat = 0, lon = 0, elev = 0, edepth = 0, hang = 0, vang = 0, calib = 0, calper = 0;
    // The response's stages, sensor first; empty when the row gives calib
    // alone. Stages from the table's parameters are normalized once the
    // channel's rate is known (response::finish).
    std::vector<response::Stage> stages;
    // Rows numbered 1, 2, ... in the order of (sta, chan, ondate), so that
    // the same table gives the same ids whatever the order of its lines; a
    // campaign numbers them with the ids it keeps for its epochs.
    int32_t chanid = -1;
    bool restricted = false;

    bool covers(double t) const { return t >= ondate && (open || t < offdate); }
    // The SEED station code of the row's channel.
    const std::string& seed_station() const { return seedsta.empty() ? sta : seedsta; }
};

// A station over a span in which all its rows agree on network, position
// and name: one site line, one StationXML Station.
struct StationEpoch {
    std::string net, sta, seedsta, staname;  // seedsta as the rows give it
    double lat = 0, lon = 0, elev = 0;  // elev in metres
    double ondate = 0, offdate = 0;
    bool open = true;
    std::vector<const StationRow*> rows;  // its channel epochs, by chan then ondate
};

struct StationTable {
    std::string file;              // as the messages name it
    std::vector<StationRow> rows;  // in the order of (sta, chan, ondate)
};

struct StationLoad {
    StationTable table;
    // "FILE:LINE: what" each. Any error makes the table unusable; warnings
    // tell of text that is cut to fit its CSS 3.0 columns.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    bool ok() const { return errors.empty(); }
};

// Reads the table from `text`; `file` names it in the messages.
StationLoad parse_station_table(const std::string& file, const std::string& text);

// Reads the table from the file at `path`.
StationLoad load_station_table(const std::string& path);

// The row for station `sta`, channel `chan` at epoch time `t`, or nullptr.
// The names are compared exactly, as the recording gives them. Rows of
// different recsta may apply at one time: the one whose recsta is `recsta`
// (the recorder's name a line was renamed from, "" for a line not renamed)
// is taken, else one without recsta, else the first.
const StationRow* match_row(const StationTable& table, std::string_view sta, std::string_view chan,
                            double t, std::string_view recsta = {});

// As match_row for a line already calibrated: of the rows that apply, the
// one numbered `chanid` (the line's), else one without recsta, else the
// first.
const StationRow* line_row(const StationTable& table, std::string_view sta, std::string_view chan, double t,
                           int64_t chanid);

// A row whose recsta is `recorded` (a recording's station name, uncut) at
// epoch time `t`, or nullptr. It renames every channel of the recording:
// rows of one recsta that apply at one time name one sta.
const StationRow* renaming_row(const StationTable& table, std::string_view recorded, double t);

// "FILE:LINE: what" for each row whose station has no SEED station code: a
// sta of 6 characters without seedsta. A campaign that writes miniSEED
// cannot use such a table.
std::vector<std::string> seed_station_faults(const StationTable& table);

// Puts the calibration of the row that applies to `sta`/`chan` at the
// record's start time (match_row with `recsta`) on `w`: calib, calper,
// instype and chanid. Returns the row, or nullptr with `w` untouched (its
// null values stay).
const StationRow* apply_station_row(const StationTable& table, std::string_view sta,
                                    std::string_view chan, wfdisc& w, std::string_view recsta = {});

// Puts the calibration of row `r` on `w`; nullptr (`w` untouched) when `r` is.
const StationRow* apply_station_row(const StationRow* r, wfdisc& w);

// The station epochs of the table, by station name then ondate. A station's
// rows that touch or overlap in time join one epoch.
std::vector<StationEpoch> station_epochs(const StationTable& table);

// The rows as a station table in the form the reader takes: a header line
// of the columns net to descrip, then seedchan, staname, recsta and seedsta
// where a row gives one; dates at midnight as YYYY-MM-DD, other times as
// YYYY-MM-DDThh:mm:ss[.ffffff]; numbers in their shortest exact decimals.
// The response's columns are not written: a row gives its calib.
std::string station_table_text(const std::vector<StationRow>& rows);
