/*
 * Reads a catalogue of events from QuakeML or CSV text and gives each event the names it goes by
 * in output. The reader looks at the first character that is not white space to pick a parser, and
 * both parsers fill the same event records through one shared range check. Parsing ends at the
 * first bad event with a message in the catalogue's error, so callers must look at that before
 * using the events. Short names are handed out only once every event is known, because they must
 * differ across the whole catalogue.
 */
#include "campaign/outputs/events.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "plot/plot.h"
#include "stations/csv_reader.h"
#include "timefmt/timefmt.h"

namespace campaign {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7f can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A whole decimal number that is finite.
bool number(const std::string& text, double& v) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would make a good
    // number look bad. With it cleared, "1e999" is refused through errno, "5km" through the end
    // pointer, and "nan" through isfinite.
    errno = 0;
    v = std::strtod(text.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(v);
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Checks the position, depth and magnitude values of an event; "" or why not.
std::string check_values(const Event& e) {
    // Longitudes up to 360 either way pass, so both the -180 to 180 and the 0 to 360 habit are
    // accepted; the limits themselves are valid.
    if (e.has_position && (std::fabs(e.lat) > 90 || std::fabs(e.lon) > 360))
        return "latitude " + std::to_string(e.lat) + " or longitude " + std::to_string(e.lon) + " out of range";
    return "";
}

// `s` as a SAC string of at most 16 bytes: control characters as blanks,
// cut where no UTF-8 sequence is split, no blanks at its ends.
std::string sac_name(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    s = trimmed(s);
    if (s.size() > 16) {
        // s[n] is the first byte to be dropped; while it is a UTF-8 continuation byte the cut
        // moves back to the start of that character. Fifteen ASCII letters and a two-byte letter
        // make 17 bytes: s[16] is a continuation byte, so n becomes 15 and the whole letter goes.
        size_t n = 16;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        // Trimmed again because the cut can leave a blank at the new end.
        s = trimmed(s.substr(0, n));
    }
    return s;
}

// The part of an id after its last separator, trailing separators aside:
// "smi:local/event/17" gives "17", "...query?eventid=9" gives "9".
std::string id_tail(const std::string& id) {
    const char* seps = "/?=#:";
    // Finding the last byte that is no separator first makes "event/17/" give "17" rather than
    // nothing. An id made only of separators gives "", and one without separators comes back
    // whole.
    const size_t end = id.find_last_not_of(seps);
    if (end == std::string::npos) return "";
    const size_t from = id.find_last_of(seps, end);
    return id.substr(from == std::string::npos ? 0 : from + 1, end + 1 - (from == std::string::npos ? 0 : from + 1));
}

// Adds an event whose values hold; false, with the catalogue's error set,
// when one does not.
bool add_event(Catalogue& out, Event&& e) {
    // On failure the events added before stay in the catalogue, but without names, since the
    // parsers return before naming them.
    if (const std::string why = check_values(e); !why.empty()) {
        out.error = e.where + ": " + why;
        return false;
    }
    out.events.push_back(std::move(e));
    return true;
}

}  // namespace

// Works in four rounds, one per kind of name, and falls back to the event's position. If two
// events are both described as "Aftershock" with ids "ev/1" and "ev/2", neither gets the
// description in the first round, and the second names them "1" and "2".
void name_events(std::vector<Event>& events) {
    // The names each event may take, in the order it prefers them.
    auto candidates = [](const Event& e) {
        std::string time = iso_text(e.time).substr(0, 19);
        // Without its dashes and colons a time such as 2024-03-05T12:34:56 becomes
        // 20240305T123456, 15 characters, which fits the 16 bytes of a SAC name.
        time.erase(std::remove_if(time.begin(), time.end(), [](char c) { return c == '-' || c == ':'; }), time.end());
        // The order is description, tail of the id, last 16 bytes of the id, and the time only for
        // an event without an id. An empty entry means the event has no wish in that round.
        return std::vector<std::string>{sac_name(e.description), sac_name(id_tail(e.id)),
                                        sac_name(e.id.size() > 16 ? e.id.substr(e.id.size() - 16) : e.id),
                                        e.id.empty() ? time : ""};
    };
    std::vector<std::vector<std::string>> want;
    for (const Event& e : events) want.push_back(candidates(e));
    std::set<std::string> taken;
    std::vector<char> named(events.size(), 0);
    for (size_t level = 0; level < 4; ++level) {
        // A name is given at a level only to the one event wanting it there.
        std::map<std::string, int> wanted;
        // Counted afresh in each round over the events still unnamed, so one that already has its
        // name no longer blocks others.
        for (size_t i = 0; i < events.size(); ++i)
            if (!named[i]) ++wanted[want[i][level]];
        for (size_t i = 0; i < events.size(); ++i) {
            const std::string& n = want[i][level];
            // A name given in an earlier round stays refused even if just one event wants it now,
            // which keeps names unique across rounds.
            if (named[i] || n.empty() || wanted[n] != 1 || taken.count(n)) continue;
            events[i].name = n;
            taken.insert(n);
            named[i] = 1;
        }
    }
    for (size_t i = 0; i < events.size(); ++i) {
        if (named[i]) continue;
        std::string n = "#" + std::to_string(i + 1);
        // A description may itself read "#3", so the third event's fallback can be taken; it then
        // tries "#3~2", "#3~3" and so on until one is free.
        for (int k = 2; taken.count(n); ++k) n = "#" + std::to_string(i + 1) + "~" + std::to_string(k);
        events[i].name = n;
        taken.insert(n);
    }
}

Catalogue parse_events_csv(const std::string& file, const std::string& text) {
    Catalogue out;
    const CsvResult csv = read_table_csv(text);
    if (csv.error_line != 0) {
        out.error = file + ":" + std::to_string(csv.error_line) + ": " + csv.error;
        return out;
    }
    if (csv.records.empty()) {
        out.error = file + ": no header line";
        return out;
    }
    // Column of each name; the long and short names are one column.
    const std::map<std::string, std::string> names = {
        {"time", "time"}, {"id", "id"},          {"latitude", "lat"},  {"lat", "lat"},   {"longitude", "lon"},
        {"lon", "lon"},   {"depth", "dep"},      {"dep", "dep"},       {"magnitude", "mag"}, {"mag", "mag"},
        {"description", "description"}, {"name", "description"}};
    std::map<std::string, size_t> col;
    const CsvRecord& head = csv.records.front();
    for (size_t i = 0; i < head.fields.size(); ++i) {
        // Headings match in any case and with blanks around them; columns with unknown headings
        // are ignored.
        auto it = names.find(lower(trimmed(head.fields[i])));
        if (it == names.end()) continue;
        // Both spellings map to one key, so a header with "lat" and "latitude" counts as a repeat
        // too.
        if (col.count(it->second)) {
            out.error = file + ":" + std::to_string(head.line) + ": column " + it->second + " given twice";
            return out;
        }
        col[it->second] = i;
    }
    if (!col.count("time")) {
        out.error = file + ":" + std::to_string(head.line) + ": no time column";
        return out;
    }
    // count on a map is 0 or 1, so the two differ exactly when one column is there without the
    // other.
    if (col.count("lat") != col.count("lon")) {
        out.error = file + ":" + std::to_string(head.line) + ": a latitude column needs a longitude column and back";
        return out;
    }
    // Record 0 is the header; a file with nothing after it gives an empty catalogue and no error.
    for (size_t r = 1; r < csv.records.size(); ++r) {
        const CsvRecord& rec = csv.records[r];
        auto field = [&](const char* name) -> std::string {
            auto it = col.find(name);
            // A column the header lacks and a row too short to reach it both read as empty, so
            // optional values may be left off the end of a row.
            return it == col.end() || it->second >= rec.fields.size() ? "" : trimmed(rec.fields[it->second]);
        };
        Event e;
        e.where = file + ":" + std::to_string(rec.line);
        e.id = field("id");
        e.description = field("description");
        const std::string t = field("time");
        if (t.empty()) {
            out.error = e.where + ": no origin time";
            return out;
        }
        if (!plot::parse_time(t, e.time)) {
            out.error = e.where + ": '" + t + "' is not a time";
            return out;
        }
        // Longitude is left out here because has_position is set by the latitude alone; the
        // longitude is then checked against that flag below.
        struct {
            const char* name;
            bool* has;
            double* v;
        } values[] = {{"lat", &e.has_position, &e.lat}, {"dep", &e.has_depth, &e.depth}, {"mag", &e.has_mag, &e.mag}};
        for (const auto& v : values) {
            const std::string s = field(v.name);
            if (s.empty()) continue;
            if (!number(s, *v.v)) {
                out.error = e.where + ": " + v.name + " '" + s + "' is not a number";
                return out;
            }
            *v.has = true;
        }
        if (e.has_position) {
            const std::string s = field("lon");
            // number refuses an empty string, so a latitude without a longitude ends here as an
            // error.
            if (!number(s, e.lon)) {
                out.error = e.where + ": lon '" + s + "' is not a number";
                return out;
            }
        } else if (!field("lon").empty()) {
            out.error = e.where + ": a longitude without a latitude";
            return out;
        }
        if (!add_event(out, std::move(e))) return out;
    }
    name_events(out.events);
    return out;
}

Catalogue parse_quakeml(const std::string& file, const std::string& text) {
    Catalogue out;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) {
        const size_t at = static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0));
        // Newlines before the parser's offset, plus one, give the line to report; the offset is
        // held within the text so the count cannot run past its end.
        const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(std::min(at, text.size())), '\n'));
        out.error = file + ":" + std::to_string(line) + ": not XML: " + parsed.description();
        return out;
    }
    // Elements by local name, whatever prefix the document gives them.
    auto local = [](const pugi::xml_node& n) {
        const char* name = n.name();
        const char* colon = std::strchr(name, ':');
        return std::string(colon ? colon + 1 : name);
    };
    auto child = [&](const pugi::xml_node& n, const std::string& name) {
        // Returns the first match or a null node. pugixml lets a null node be searched and read as
        // empty, so chained lookups need no checks and a missing element ends as "".
        for (pugi::xml_node c : n.children())
            if (local(c) == name) return c;
        return pugi::xml_node();
    };
    auto value = [&](const pugi::xml_node& n, const std::string& name) {
        return trimmed(child(child(n, name), "value").child_value());
    };
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node params = child(root, "eventParameters");
    if (local(root) != "quakeml" || !params) {
        out.error = file + ": not a QuakeML document (no quakeml element holding eventParameters)";
        return out;
    }
    for (pugi::xml_node ev : params.children()) {
        if (local(ev) != "event") continue;
        Event e;
        e.id = ev.attribute("publicID").value();
        // Parsing stops at the first bad event, so the number of events added so far plus one is
        // this event's place in the document.
        e.where = file + ": event " + (e.id.empty() ? "#" + std::to_string(out.events.size() + 1) : e.id);
        // The event's name where it has one, else its first description.
        for (pugi::xml_node d : ev.children()) {
            if (local(d) != "description") continue;
            const std::string said = trimmed(child(d, "text").child_value());
            if (said.empty()) continue;
            const bool is_name = trimmed(child(d, "type").child_value()) == "earthquake name";
            // The first text is kept until an earthquake name replaces it, and the name ends the
            // search.
            if (e.description.empty() || is_name) e.description = said;
            if (is_name) break;
        }
        // The preferred origin and magnitude, else the first ones.
        auto pick = [&](const std::string& name, const std::string& preferred_tag) {
            const std::string preferred = trimmed(child(ev, preferred_tag).child_value());
            pugi::xml_node first;
            for (pugi::xml_node c : ev.children()) {
                if (local(c) != name) continue;
                if (!first) first = c;
                if (!preferred.empty() && preferred == c.attribute("publicID").value()) return c;
            }
            // A preferred id that matches no element gives a null node rather than the first
            // element. For the origin that becomes a "no origin time" error; for the magnitude the
            // event simply has none.
            return preferred.empty() ? first : pugi::xml_node();
        };
        const pugi::xml_node origin = pick("origin", "preferredOriginID");
        const std::string t = origin ? value(origin, "time") : "";
        if (t.empty()) {
            out.error = e.where + ": no origin time";
            return out;
        }
        if (!parse_iso_time(t, e.time)) {
            out.error = e.where + ": origin time '" + t + "' is not a time";
            return out;
        }
        const std::string lat = value(origin, "latitude"), lon = value(origin, "longitude"),
                          dep = value(origin, "depth");
        // One coordinate is enough to require both, as number fails on the empty one.
        if (!lat.empty() || !lon.empty()) {
            if (!number(lat, e.lat) || !number(lon, e.lon)) {
                out.error = e.where + ": latitude '" + lat + "' or longitude '" + lon + "' is not a number";
                return out;
            }
            e.has_position = true;
        }
        if (!dep.empty()) {
            if (!number(dep, e.depth)) {
                out.error = e.where + ": depth '" + dep + "' is not a number";
                return out;
            }
            // A depth of 10000 is stored as 10; the CSV parser stores its depth column unscaled.
            e.depth /= 1000.0;  // QuakeML gives metres
            e.has_depth = true;
        }
        if (const pugi::xml_node m = pick("magnitude", "preferredMagnitudeID")) {
            const std::string mag = value(m, "mag");
            if (!mag.empty()) {
                if (!number(mag, e.mag)) {
                    out.error = e.where + ": magnitude '" + mag + "' is not a number";
                    return out;
                }
                e.has_mag = true;
            }
        }
        if (!add_event(out, std::move(e))) return out;
    }
    name_events(out.events);
    return out;
}

Catalogue read_events(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Catalogue c;
        c.error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return c;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The byte order mark and leading white space are skipped only for this look; the parser still
    // gets the whole text.
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // The content decides, not the file's extension.
    if (at < text.size() && text[at] == '<') return parse_quakeml(path, text);
    if (blank(text)) {
        Catalogue c;
        c.error = path + ": empty";
        return c;
    }
    return parse_events_csv(path, text);
}

std::string event_folder(const Event& e) {
    std::string name = e.id.empty() ? iso_text(e.time) : e.id;
    // Works byte by byte, so "smi:local/event/17" becomes "smi_local_event_17" and a multi-byte
    // character turns into several underscores. Replacing slashes keeps the result a single path
    // component.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    // "." and ".." name no folder of their own.
    if (name == "." || name == "..") name = std::string(name.size(), '_');
    return name;
}

}  // namespace campaign
