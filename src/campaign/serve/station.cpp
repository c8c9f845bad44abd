/*
 * Answers station queries by cutting the campaign's StationXML down to what matches. The query is
 * first checked and turned into criteria; then a private copy of the document is walked from
 * network to station to channel, and nodes that fail are removed. Results flow upwards: a station
 * stays only with a channel that was kept, a network only with such a station. Rows of the text
 * format are gathered on the same walk, and the XML answer is what is left of the tree.
 */
#include "campaign/serve/station.h"

#include <GeographicLib/Geodesic.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

#include "timefmt/timefmt.h"

namespace campaign::serve {

// Pairs of long and short parameter name, with an empty second part where there is no short one.
// The table is static, so its address stays valid for callers that keep a pointer to it.
const ParamNames& station_params() {
    static const ParamNames names{
        {"starttime", "start"},   {"endtime", "end"},         {"startbefore", ""},   {"startafter", ""},
        {"endbefore", ""},        {"endafter", ""},           {"network", "net"},    {"station", "sta"},
        {"location", "loc"},      {"channel", "cha"},         {"minlatitude", "minlat"}, {"maxlatitude", "maxlat"},
        {"minlongitude", "minlon"}, {"maxlongitude", "maxlon"}, {"latitude", "lat"}, {"longitude", "lon"},
        {"minradius", ""},        {"maxradius", ""},          {"level", ""},         {"includerestricted", ""},
        {"includeavailability", ""}, {"updatedafter", ""},    {"matchtimeseries", ""}, {"format", ""},
        {"nodata", ""}};
    return names;
}

namespace {

// Reads a date attribute as microseconds since 1970. A missing or unreadable date gives
// `otherwise`, which callers set to the far past for a start and the far future for an end, so
// that it counts as open.
int64_t attr_time(pugi::xml_node n, const char* name, int64_t otherwise) {
    const std::string s = n.attribute(name).value();
    double t = 0;
    if (s.empty() || !parse_iso_time(s, t)) return otherwise;
    // The cast cuts towards zero, so half a unit is added away from zero first: -1.5 s becomes
    // -1500000.5 and is cut to -1500000.
    return static_cast<int64_t>(t * 1e6 + (t >= 0 ? 0.5 : -0.5));
}

// pugixml gives 0 for an element that is missing or holds no number.
double child_number(pugi::xml_node n, const char* name) { return n.child(name).text().as_double(); }

// The position and time criteria of a query.
struct Criteria {
    std::vector<Selection> selections;
    std::optional<int64_t> startbefore, startafter, endbefore, endafter;
    double minlat = -90, maxlat = 90, minlon = -180, maxlon = 180;
    bool circle = false;
    double lat = 0, lon = 0, minradius = 0, maxradius = 180;

    // The comparisons are strict, so an epoch that starts exactly at startbefore or startafter
    // fails. An open start is INT64_MIN and never passes startafter; an open end is INT64_MAX and
    // never passes endbefore.
    bool epoch(int64_t start, int64_t end) const {
        if (startbefore && !(start < *startbefore)) return false;
        if (startafter && !(start > *startafter)) return false;
        if (endbefore && !(end < *endbefore)) return false;
        if (endafter && !(end > *endafter)) return false;
        return true;
    }
    // A place must lie in the rectangle, borders included, and also in the ring between the two
    // radii when a circle was asked for.
    bool place(double la, double lo) const {
        if (la < minlat || la > maxlat || lo < minlon || lo > maxlon) return false;
        if (!circle) return true;
        double s12 = 0;
        // Inverse returns the arc between the points in degrees, the unit of the radii; the
        // distance in metres it puts in s12 is not used.
        const double degrees = GeographicLib::Geodesic::WGS84().Inverse(lat, lon, la, lo, s12);
        return degrees >= minradius && degrees <= maxradius;
    }
};

// Times that only touch do not overlap: an epoch ending at 100 is not met by a selection starting
// at 100.
bool overlaps(const Selection& s, int64_t start, int64_t end) { return start < s.end_us && end > s.start_us; }

// The text format separates its columns with bars, so a bar inside a name would shift the columns
// after it.
std::string text_field(std::string s) {
    std::replace(s.begin(), s.end(), '|', ' ');
    return s;
}

}  // namespace

// Checks the parameters before the metadata are parsed, so a bad value gets its error even in a
// campaign without any. Throws HttpError for bad values and for an empty result, the latter with
// the status nodata_status gives.
Answer answer_station(const Archive& a, const std::map<std::string, std::string>& p,
                      const std::vector<Selection>& posted, bool authorized) {
    const int nodata = nodata_status(p);
    // Null when the parameter was not given, which lets the code tell an absent value from a given
    // one.
    auto get = [&](const char* name) -> const std::string* {
        auto it = p.find(name);
        return it == p.end() ? nullptr : &it->second;
    };
    const std::string level =
        get("level") ? choice_param("level", *get("level"), {"network", "station", "channel", "response"}) : "station";
    const std::string format = get("format") ? choice_param("format", *get("format"), {"xml", "text"}) : "xml";
    if (format == "text" && level == "response")
        throw HttpError(400, "Bad level 'response' for format=text: the text format has levels network, station and channel");
    // Restricted channels need an authorized user, who gets them unless includerestricted is
    // false. For others this is false whatever they ask.
    const bool restricted = authorized && (!get("includerestricted") || bool_param("includerestricted", *get("includerestricted")));
    if (get("includeavailability")) bool_param("includeavailability", *get("includeavailability"));
    const bool match_series = get("matchtimeseries") && bool_param("matchtimeseries", *get("matchtimeseries"));

    Criteria c;
    c.selections = posted;
    // A GET comes without selection lines and gets one made from its parameters. The lines of a
    // POST are used as they are.
    if (c.selections.empty()) c.selections.push_back(selection_of(p));
    for (auto [name, field] : {std::pair{"startbefore", &c.startbefore}, {"startafter", &c.startafter},
                               {"endbefore", &c.endbefore}, {"endafter", &c.endafter}})
        if (get(name)) *field = time_param(name, *get(name));
    for (auto [name, field, lo, hi] :
         {std::tuple{"minlatitude", &c.minlat, -90.0, 90.0}, {"maxlatitude", &c.maxlat, -90.0, 90.0},
          {"minlongitude", &c.minlon, -180.0, 180.0}, {"maxlongitude", &c.maxlon, -180.0, 180.0},
          {"latitude", &c.lat, -90.0, 90.0}, {"longitude", &c.lon, -180.0, 180.0},
          {"minradius", &c.minradius, 0.0, 180.0}, {"maxradius", &c.maxradius, 0.0, 180.0}})
        if (get(name)) *field = number_param(name, *get(name), lo, hi);
    // Any one of the four asks for a circle, but radii mean nothing without a centre. A centre
    // alone keeps the default radii 0 and 180, which take in every place.
    const bool any_circle = get("latitude") || get("longitude") || get("minradius") || get("maxradius");
    if (any_circle && !(get("latitude") && get("longitude")))
        throw HttpError(400, "A circle selection (minradius, maxradius) needs latitude and longitude");
    c.circle = any_circle;

    // Parsed anew for each request, because the walk below removes nodes while the archive is
    // const and shared with other requests.
    pugi::xml_document doc;
    if (a.stationxml.empty() || !doc.load_string(a.stationxml.c_str()))
        throw HttpError(nodata, "The campaign has no station metadata (convert or index it with --stations)");
    pugi::xml_node root = doc.child("FDSNStationXML");
    if (const std::string* after = get("updatedafter")) {
        const int64_t t = time_param("updatedafter", *after);
        double created = 0;
        parse_iso_time(root.child("Created").text().as_string(), created);
        // The creation time of the whole document decides, not dates of single stations. A
        // document made exactly at the given time does not count as updated.
        if (static_cast<int64_t>(created * 1e6) <= t) throw HttpError(nodata, "No metadata were updated after " + *after);
    }
    // Whether the archive holds data of this channel within its epoch. Restricted data count only
    // for those who may see them, so that the answer does not give away that they exist.
    auto has_series = [&](const std::string& net, const std::string& sta, const std::string& loc,
                          const std::string& cha, int64_t start, int64_t end) {
        return std::any_of(a.lines.begin(), a.lines.end(), [&](const ServedLine& l) {
            return l.codes.network == net && l.codes.station == sta && l.codes.location == loc &&
                   l.codes.channel == cha && l.start_us < end && l.end_us > start && (restricted || !l.restricted);
        });
    };

    std::ostringstream text;
    if (format == "text") {
        text << (level == "network"   ? "#Network|Description|StartTime|EndTime|TotalStations\n"
                 : level == "station" ? "#Network|Station|Latitude|Longitude|Elevation|SiteName|StartTime|EndTime\n"
                                      : "#Network|Station|Location|Channel|Latitude|Longitude|Elevation|Depth|Azimuth|"
                                        "Dip|SensorDescription|Scale|ScaleFreq|ScaleUnits|SampleRate|StartTime|EndTime\n");
    }
    size_t kept_networks = 0;
    for (pugi::xml_node n = root.child("Network"); n;) {
        // The next sibling is taken before the body runs, since removing a node makes its own
        // links unusable; stations and channels are walked the same way.
        const pugi::xml_node next_n = n.next_sibling("Network");
        const std::string net = n.attribute("code").value();
        // Starts with the ends swapped, so that the first kept station with dates replaces both.
        int64_t net_start = INT64_MAX, net_end = INT64_MIN;
        std::string net_start_text, net_end_text;
        bool net_open = false;
        size_t stations = 0;
        std::ostringstream net_text;
        for (pugi::xml_node s = n.child("Station"); s;) {
            const pugi::xml_node next_s = s.next_sibling("Station");
            const std::string sta = s.attribute("code").value();
            const int64_t s_start = attr_time(s, "startDate", INT64_MIN), s_end = attr_time(s, "endDate", INT64_MAX);
            bool keep = c.place(child_number(s, "Latitude"), child_number(s, "Longitude")) && c.epoch(s_start, s_end);
            // Location and channel codes cannot be judged at a station; the full match follows for
            // each channel. A station that fails here skips the channel loop and is removed below
            // with a count of 0.
            keep = keep && std::any_of(c.selections.begin(), c.selections.end(), [&](const Selection& sel) {
                       return matches(sel.net, net) && matches(sel.sta, sta) && overlaps(sel, s_start, s_end);
                   });
            size_t channels = 0;
            std::ostringstream sta_text;
            for (pugi::xml_node ch = s.child("Channel"); ch && keep;) {
                const pugi::xml_node next_c = ch.next_sibling("Channel");
                const std::string loc = ch.attribute("locationCode").value(), cha = ch.attribute("code").value();
                const int64_t start = attr_time(ch, "startDate", INT64_MIN), end = attr_time(ch, "endDate", INT64_MAX);
                // Only the status closed hides a channel; one without the attribute is shown.
                const bool shown = std::string(ch.attribute("restrictedStatus").value()) != "closed" || restricted;
                const bool take =
                    shown && c.epoch(start, end) &&
                    std::any_of(c.selections.begin(), c.selections.end(),
                                [&](const Selection& sel) {
                                    return matches(sel, net, sta, loc, cha) && overlaps(sel, start, end);
                                }) &&
                    (!match_series || has_series(net, sta, loc, cha, start, end));
                // Tested at all levels, also where channels are not part of the answer, because
                // the count decides whether the station stays.
                if (!take) {
                    s.remove_child(ch);
                } else {
                    ++channels;
                    if (format == "text" && level == "channel") {
                        pugi::xml_node sens = ch.child("Response").child("InstrumentSensitivity");
                        sta_text << net << "|" << sta << "|" << loc << "|" << cha << "|"
                                 << ch.child("Latitude").text().as_string() << "|"
                                 << ch.child("Longitude").text().as_string() << "|"
                                 << ch.child("Elevation").text().as_string() << "|"
                                 << ch.child("Depth").text().as_string() << "|"
                                 << ch.child("Azimuth").text().as_string() << "|" << ch.child("Dip").text().as_string()
                                 << "|" << text_field(ch.child("Sensor").child("Type").text().as_string()) << "|"
                                 << sens.child("Value").text().as_string() << "|"
                                 << sens.child("Frequency").text().as_string() << "|"
                                 << sens.child("InputUnits").child("Name").text().as_string() << "|"
                                 << ch.child("SampleRate").text().as_string() << "|"
                                 << ch.attribute("startDate").value() << "|" << ch.attribute("endDate").value()
                                 << "\n";
                    }
                    // Must follow the text row above, which reads the sensitivity from inside
                    // Response.
                    if (level == "channel") ch.remove_child("Response");
                }
                ch = next_c;
            }
            // A station is shown with a channel it holds that meets the
            // criteria, so that one of restricted channels alone stays hidden.
            const bool channel_level = level == "channel" || level == "response";
            if (channels == 0) keep = false;
            if (!keep) {
                n.remove_child(s);
            } else {
                ++stations;
                // The channels have been counted by now, so they can go from answers at the
                // network or station level.
                if (!channel_level) {
                    while (pugi::xml_node ch = s.child("Channel")) s.remove_child(ch);
                }
                // The network's span is that of its kept stations. The date text is copied as
                // written in the metadata; a station without a start has INT64_MIN, wins over all
                // others and leaves the text empty.
                if (s_start < net_start) {
                    net_start = s_start;
                    net_start_text = s.attribute("startDate").value();
                }
                // One station without an end makes the network open: with one that ended in 2015
                // and one still open, the end column stays blank.
                if (s_end == INT64_MAX)
                    net_open = true;
                else if (s_end > net_end) {
                    net_end = s_end;
                    net_end_text = s.attribute("endDate").value();
                }
                if (format == "text" && level == "station")
                    net_text << net << "|" << sta << "|" << s.child("Latitude").text().as_string() << "|"
                             << s.child("Longitude").text().as_string() << "|"
                             << s.child("Elevation").text().as_string() << "|"
                             << text_field(s.child("Site").child("Name").text().as_string()) << "|"
                             << s.attribute("startDate").value() << "|" << s.attribute("endDate").value() << "\n";
                // Holds rows only for text at the channel level. Rows of a station that was
                // removed are dropped with sta_text.
                net_text << sta_text.str();
            }
            s = next_s;
        }
        if (stations == 0) {
            root.remove_child(n);
        } else {
            ++kept_networks;
            // Stations are removed only after they have been counted, as the text row gives their
            // number.
            if (level == "network")
                while (pugi::xml_node s = n.child("Station")) n.remove_child(s);
            if (format == "text" && level == "network")
                text << net << "||" << net_start_text << "|" << (net_open ? "" : net_end_text) << "|" << stations << "\n";
            text << net_text.str();
        }
        n = next_n;
    }
    // Checked before either format is returned, so a text answer never consists of the heading
    // line alone.
    if (kept_networks == 0) throw HttpError(nodata, "No station metadata match the selection");
    if (format == "text") return {"text/plain", text.str()};
    std::ostringstream out;
    // Writes what the removals left, with two spaces of indent for each level.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return {"application/xml", out.str()};
}

}  // namespace campaign::serve
