// The station table over a campaign: calibration of its wfdisc lines (per
// recording, in the database and so in campaign.wfdisc) and the station
// files campaign.site, campaign.sitechan and campaign.xml beside
// campaign.wfdisc, with the site and sitechan tables of the database.
#pragma once

#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "stations/station_table.h"
#include "stations/stationxml.h"

namespace campaign {

// The whole of the file at `path`; "" when it cannot be read.
std::string file_text(const std::string& path);

// Reads the table at `path`. Prints every error and warning (FILE:LINE:
// what) on standard error; false when the table has an error. A chan
// longer than its wfdisc columns is cut as the recordings' names are (the
// warning tells), so that rows match the lines and every station file names
// the channels as the wfdisc lines do.
bool load_stations(const std::string& path, StationTable& table);

// Numbers the table's rows with the chanids the campaign keeps for them: a
// row whose station, channel, recsta and ondate (its identity) the database
// knows takes that epoch's id, whatever else of it changed; one unknown
// takes the id the campaign's lines of its channel and dates carry where no
// epoch holds that id (a rebuilt database), else the next id no epoch, line
// or sitechan row ever had. An epoch that leaves the table keeps its id, so
// that no other ever gets it. With `store`, new and completed epochs are
// stored in one commit; without, the database is only read.
void keep_chanids(Db& db, StationTable& table, bool store);

// Gives the lines of a recording whose station name `recorded` (uncut, as
// its conversion read it) is a row's recsta that row's sta. Returns whether
// any line was renamed.
bool rename_stations(const StationTable& table, const std::string& recorded, std::vector<wfdisc>& lines);

// The warning that a recording's station name (as its conversion read it) is
// cut to the 6 columns of sta, or "".
std::string station_cut_warning(const std::string& station);

// Sets the calibration columns (calib, calper, instype, chanid) of each line
// from the row that applies to it, or back to the null values when none
// does; `calibs` gets each line's calib as the table gives it (a double).
// A line in which another row comes to apply (a row of its channel begins
// or ends within it) is cut there into lines of its own, each with its row:
// the part after the change begins with the first sample at or after it, in
// the same sample file (foff moves on). Returns how many lines no row
// applies to. Where rows of different recsta
// apply to a line, `recorded` (the recording's station name as its
// conversion read it, uncut) chooses: the rows of that recsta for a line
// rename_stations renamed from it, else those without recsta. Without
// `recorded` (lines already calibrated) the row of the line's chanid is
// kept where it still applies.
int calibrate(const StationTable& table, std::vector<wfdisc>& lines, std::vector<double>& calibs,
              const std::string* recorded = nullptr);

// The lines of a recording with the parts that calibrate cut at a change of
// row joined again: a line that carries on the one before it (same channel
// and sample file, its samples next in the file and in time) under another
// chanid. Lines cut at time jumps stay as they are.
std::vector<wfdisc> join_epoch_parts(const std::vector<wfdisc>& lines);

// The text of a recording's own wfdisc file from its lines as stored in the
// database (or as the conversion gave them): no wfid, dir "."; calib from
// `calibs` where given.
std::string recording_wfdisc_text(const std::vector<wfdisc>& lines, const std::vector<double>& calibs = {});

struct Calibrated {
    int uncalibrated = 0;  // lines of the campaign no row applies to
    std::vector<std::string> uncalibrated_channels;  // their "STA CHAN", once each, in order
    int rewritten = 0;     // recordings whose lines changed
    std::vector<std::string> unmatched;  // "FILE:LINE: ..." of rows no line of the campaign takes
    std::string error;     // "" or what went wrong
};

// Applies the table to every done recording of the database: the lines
// whose calibration changes are updated in one commit, then the
// recordings' wfdisc files rewritten (each through a temporary file and a
// rename). Sample files are not touched. In the campaign's own database (not
// a shard's, which holds only part of it) the rows that no line takes are
// listed once on standard error as warnings.
Calibrated calibrate_campaign(Db& db, const std::string& root, const StationTable& table);

// Writes campaign.site, campaign.sitechan and campaign.xml and the site and
// sitechan tables of the database from the table. Their load date (and the
// document's Created time) is kept while their content stays the same, so
// that a run with the same table changes no byte. Returns "" or what went
// wrong.
std::string write_station_files(Db& db, const std::string& root, const StationTable& table);

// The SEED codes of the table's rows, as seed_codes keeps them.
std::vector<SeedCodesRow> seed_codes_of(const StationTable& table);

// The rows of seed_codes as a station table holding only what the SEED
// codes need (sta, chan, epoch, net, loc, seedchan, chanid); empty when no
// run with --stations kept any.
StationTable kept_seed_codes(Db& db);

// The rows of the station table last applied as the database keeps them
// (seed_codes, sitechan, site, and calib, calper and instype from the first
// wfdisc line of each chanid): every column a station table names up to
// descrip, and seedchan, staname and seedsta; no recsta nor response
// columns. Elevation and depth are in metres again, to the micrometre; empty
// when no run with --stations kept any.
StationTable kept_station_rows(Db& db);

// Takes the station files beside campaign.wfdisc as the table's when they are
// byte for byte those of the load time their StationXML document names:
// stores the site and sitechan tables with that time, so that
// write_station_files leaves them as they are (a rebuilt database). False
// when they are missing or differ.
bool adopt_station_files(Db& db, const std::string& root, const StationTable& table);

// The StationXML document of `table` (as campaign.xml has it) with the
// comments given to the channel epochs of their chanids.
std::string stationxml_with_comments(Db& db, const StationTable& table,
                                    const std::map<int32_t, std::vector<StationXmlInfo::Comment>>& comments);

}  // namespace campaign
