// The station table as an FDSN StationXML 1.2 document: Network > Station
// (one per station epoch, coded seedsta or else sta) > Channel (one per
// row), with the position in metres, the sensor's Elevation = elev - edepth,
// Azimuth = hang, Dip = vang - 90, and each channel's response: the stages
// its row describes (response.h), or for a row with calib alone one flat
// stage from M to COUNTS of 1 / (calib x 1e-9) counts per metre at
// 1 / calper Hz, with the InstrumentSensitivity their product.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stations/station_table.h"

struct StationXmlInfo {
    std::string source;              // the document's Source
    double created = 0;              // its Created time, epoch seconds
    std::map<int32_t, double> rates; // sampling rate (Hz) by chanid, where known
    // Comments of channel epochs by chanid: the text and the span it concerns
    // (epoch seconds).
    struct Comment {
        std::string value;
        double begin = 0, end = 0;
    };
    std::map<int32_t, std::vector<Comment>> comments;
};

std::string stationxml_text(const StationTable& table, const StationXmlInfo& info);
