// Event catalogues for cutting one window per event: a CSV table (columns
// named by the header, as the station table's are) or a QuakeML 1.2
// document (each event's preferred origin and magnitude).
#pragma once

#include <string>
#include <vector>

namespace campaign {

struct Event {
    std::string id;     // as the catalogue gives it, "" for none
    std::string description;  // QuakeML's description text, a CSV description column; "" for none
    std::string name;   // the SAC event name (kevnm): at most 16 bytes, unique in its catalogue
    std::string where;  // "FILE:LINE" (CSV) or "FILE: event ID" (QuakeML), for messages
    double time = 0;    // origin time, epoch seconds
    bool has_position = false;
    double lat = 0, lon = 0;  // degrees
    bool has_depth = false;
    double depth = 0;  // km
    bool has_mag = false;
    double mag = 0;
};

struct Catalogue {
    std::vector<Event> events;  // in the catalogue's order
    std::string error;          // "" or "FILE:LINE: what" / "FILE: event ID: what"
};

// Reads the catalogue at `path`: QuakeML when its first character (after a
// byte-order mark and blanks) is '<', else CSV. CSV columns, any case and
// order: time (ISO or epoch seconds, required), and optional id, latitude or
// lat, longitude or lon, depth or dep (km), magnitude or mag, description
// or name. QuakeML depths (metres) are given in km. The first error ends the
// reading. Each event is given its name as name_events gives it.
Catalogue read_events(const std::string& path);
Catalogue parse_events_csv(const std::string& file, const std::string& text);
Catalogue parse_quakeml(const std::string& file, const std::string& text);

// Names the events for SAC's 16 bytes of kevnm, each name unique among them:
// the first of these that no other event wants as much and none has taken,
// each cut to 16 bytes: the description (a QuakeML event's "earthquake name"
// description, else its first), the last part of the id (after its last '/',
// '?', '=', '#' or ':'), the id's last 16 bytes, and for an event without an
// id its origin time as YYYYMMDDThhmmss; failing all, its place in the
// catalogue, "#N".
void name_events(std::vector<Event>& events);

// The folder an event's window goes into: its id with every character
// outside A-Za-z0-9._- replaced by '_', else (no id) its origin time.
std::string event_folder(const Event& e);

}  // namespace campaign
