// keldro-batch responses: the response of every channel epoch of a campaign,
// from the StationXML document its station table gave (campaign.xml), as
// SAC pole-zero, RESP or StationXML files.
#pragma once

#include <string>
#include <vector>

#include "stations/response.h"

namespace campaign {

// The channels of OUTROOT/campaign.xml with their responses; "" or what went
// wrong (a campaign without a station table has no such file).
std::string campaign_responses(const std::string& root, std::vector<response::Channel>& out);

// The name of a channel epoch's file: NET.STA.LOC.CHAN.YYYY-MM-DDThhmmss
// and `ext`.
std::string response_file_name(const response::Channel& c, const std::string& ext);

struct ResponsesOptions {
    std::string root;    // OUTROOT
    std::string format;  // sacpz, resp or stationxml
    std::string out;     // the folder written, made when missing
};

// Writes into the folder, for each channel epoch, NAME.sacpz or NAME.xml
// (response_file_name), or for each channel RESP.NET.STA.LOC.CHAN with its
// epochs one after the other, as evalresp reads them. Prints each file
// written and a summary. Status 0; 1 when the campaign has no station table
// or a file could not be written; 2 for a format it does not know.
int run_responses(const ResponsesOptions& opt);

}  // namespace campaign
