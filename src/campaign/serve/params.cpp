/*
 * Checks the text of a request's parameters and converts it to typed values, throwing HttpError
 * 400 at the first one that does not fit. Query parameters pass through canonical, and
 * selection_of then builds one Selection from the resulting map. A POST body goes through
 * parse_post, which calls canonical itself and builds a Selection for each selection line.
 * Functions that take the parameter map look up long names only, so canonical has to come first.
 * No state is kept between calls.
 */
#include "campaign/serve/params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "timefmt/timefmt.h"

namespace campaign::serve {

namespace {

// Returns the error instead of throwing it, so the throw stays visible at each call.
HttpError bad(const std::string& message) { return HttpError(400, message); }

// A status not listed still gets a body: 502 would read "Error 502: Error".
const char* reason(int status) {
    switch (status) {
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Matches `code` against a pattern of * (any run) and ? (one character).
bool wildcard(const char* p, const char* c) {
    for (; *p; ++p) {
        if (*p == '*') {
            // Tries the rest of the pattern at each remaining position, the end included, so a
            // last * also takes an empty run. For "B*Z" on "BHZ", "Z" fails at "HZ" and fits at
            // "Z". Each * adds a level of recursion; code_list keeps patterns to 16 characters.
            for (const char* at = c;; ++at) {
                if (wildcard(p + 1, at)) return true;
                if (!*at) return false;
            }
        }
        if (!*c || (*p != '?' && *p != *c)) return false;
        ++c;
    }
    // The pattern is used up, so the code must be too: "BH" does not match "BHZ".
    return !*c;
}

// to_chars gives the shortest text that reads back as the same value (1e12 becomes "1e+12") and
// writes no terminator, hence the end pointer.
std::string num_text(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// Dropping \r lets POST lines that end in CRLF parse like the others. Text of blanks alone returns
// early, since substr from npos would throw.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

std::string error_body(int status, const std::string& message, const std::string& service, const std::string& url) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // UTC, as the Z in the format says, written to a local tm and not to the shared buffer of
    // gmtime.
    gmtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return "Error " + std::to_string(status) + ": " + reason(status) + "\n\n" + message +
           "\n\nUsage details are available from /fdsnws/" + service + "/1/\n\nRequest:\n" + url +
           "\n\nRequest Submitted:\n" + when + "\n\nService version:\n1.1.0\n";
}

std::map<std::string, std::string> canonical(const std::multimap<std::string, std::string>& given,
                                             const ParamNames& names) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : given) {
        // The check for an empty short name keeps an empty key from matching a parameter that has
        // no short form.
        auto it = std::find_if(names.begin(), names.end(),
                               [&](const auto& n) { return n.first == key || (!n.second.empty() && n.second == key); });
        if (it == names.end()) throw bad("Unknown parameter '" + key + "'");
        // Keyed by the long name, so "start" and "starttime" together count as one given twice.
        // The input is a multimap so that repeats get this far.
        if (!out.emplace(it->first, value).second) throw bad("Parameter '" + it->first + "' is given more than once");
    }
    return out;
}

bool matches(const std::vector<std::string>& patterns, const std::string& code) {
    if (patterns.empty()) return true;
    for (const std::string& p : patterns) {
        // "--" is tested apart because wildcard would look for two literal hyphens.
        if (p == "--" ? code.empty() : wildcard(p.c_str(), code.c_str())) return true;
    }
    return false;
}

bool matches(const Selection& s, const std::string& net, const std::string& sta, const std::string& loc,
             const std::string& cha) {
    return matches(s.net, net) && matches(s.sta, sta) && matches(s.loc, loc) && matches(s.cha, cha);
}

std::vector<std::string> code_list(const std::string& name, const std::string& text) {
    // The longest code of each kind; a pattern may be longer by its wildcards.
    const size_t longest = name == "network" ? 2 : name == "station" ? 5 : name == "location" ? 2 : 3;
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) {
        part = trim(part);
        for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A lone * makes the whole list mean any code, which an empty list stands for; elements
        // after it are not read.
        if (part == "*") return {};
        if (name == "location" && part == "--") {
            out.push_back(part);
            continue;
        }
        size_t plain = 0;
        for (char c : part) {
            if (c == '*' || c == '?') continue;
            if (!std::isalnum(static_cast<unsigned char>(c)))
                throw bad("Bad " + name + " code '" + part + "': only letters, digits, * and ? are codes");
            ++plain;
        }
        // Only characters other than wildcards count against the code's length: for a channel
        // "B?Z*" passes with 2, "BHZ1" fails with 4. The empty element in "BHZ,,BHN" is refused
        // here too.
        if (part.empty() || plain > longest || part.size() > 16)
            throw bad("Bad " + name + " code '" + part + "': a " + name + " code has 1 to " + std::to_string(longest) +
                      " characters");
        out.push_back(part);
    }
    // Reached with nothing only for empty text. It must be refused, because an empty list would
    // select every code.
    if (out.empty()) throw bad("Parameter '" + name + "' names no code");
    return out;
}

int64_t time_param(const std::string& name, const std::string& text) {
    double t = 0;
    std::string s = trim(text);
    // A fraction beyond microseconds is not a time this service resolves.
    const size_t dot = s.find('.');
    // A final Z is not a digit of the fraction: ".123456Z" has 7 characters after the point and
    // counts as 6.
    const bool fraction_ok = dot == std::string::npos || s.size() - dot - 1 - (s.ends_with("Z") ? 1 : 0) <= 6;
    if (!fraction_ok || !parse_iso_time(s, t)) throw bad("Bad " + name + " '" + text + "': not a time YYYY-MM-DDThh:mm:ss[.ffffff]");
    // Near 1.7e9 seconds a double steps by about 0.24 microseconds, so rounding restores the
    // microsecond given where truncation could fall one short.
    return static_cast<int64_t>(std::llround(t * 1e6));
}

double number_param(const std::string& name, const std::string& text, double min, double max) {
    double v = 0;
    const std::string s = trim(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end test refuses trailing text such as "12abc". from_chars also reads "nan", which would
    // pass both range comparisons, so isfinite has to catch it.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < min || v > max)
        throw bad("Bad " + name + " '" + text + "': a number from " + num_text(min) + " to " + num_text(max) +
                  " is wanted");
    return v;
}

int64_t integer_param(const std::string& name, const std::string& text, int64_t min, int64_t max) {
    int64_t v = 0;
    const std::string s = trim(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value too large for int64_t is reported in ec and does not wrap; "1.5" stops at the point
    // and fails the end test.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max)
        throw bad("Bad " + name + " '" + text + "': a whole number from " + std::to_string(min) + " to " +
                  std::to_string(max) + " is wanted");
    return v;
}

bool bool_param(const std::string& name, const std::string& text) {
    std::string s = trim(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "true") return true;
    if (s == "false") return false;
    throw bad("Bad " + name + " '" + text + "': true or false is wanted");
}

// The text is lower-cased before the search and returned that way, so `choices` must be given in
// lower case.
std::string choice_param(const std::string& name, const std::string& text, const std::vector<std::string>& choices) {
    std::string s = trim(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(choices.begin(), choices.end(), s) != choices.end()) return s;
    std::string list;
    for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
    throw bad("Bad " + name + " '" + text + "': one of " + list + " is wanted");
}

// A parameter that is absent leaves the Selection's default: any code, or a window open on that
// side.
Selection selection_of(const std::map<std::string, std::string>& p) {
    Selection s;
    for (const char* name : {"network", "station", "location", "channel"}) {
        auto it = p.find(name);
        if (it == p.end()) continue;
        std::vector<std::string> codes = code_list(name, it->second);
        std::string n = name;
        (n == "network" ? s.net : n == "station" ? s.sta : n == "location" ? s.loc : s.cha) = std::move(codes);
    }
    if (auto it = p.find("starttime"); it != p.end()) s.start_us = time_param("starttime", it->second);
    if (auto it = p.find("endtime"); it != p.end()) s.end_us = time_param("endtime", it->second);
    // Equal times are refused as well, since [start, end) would hold nothing.
    if (s.start_us >= s.end_us) throw bad("starttime must be before endtime");
    return s;
}

// `selections` must be empty on entry: lines are appended to it, and a key line is refused once it
// holds anything. `params` is replaced.
void parse_post(const std::string& body, const ParamNames& names, std::map<std::string, std::string>& params,
                std::vector<Selection>& selections) {
    std::multimap<std::string, std::string> keys;
    std::istringstream in(body);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank lines are counted too, so the number in a message is the line's place in the body.
        ++number;
        line = trim(line);
        if (line.empty()) continue;
        // An = anywhere makes it a key line, split at the first one; the value may hold more.
        if (const size_t eq = line.find('='); eq != std::string::npos) {
            if (!selections.empty()) throw bad("POST line " + std::to_string(number) + ": a parameter after a selection line");
            keys.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() != 6)
            throw bad("POST line " + std::to_string(number) + ": 'NET STA LOC CHA START END' is wanted, not '" + line + "'");
        Selection s;
        s.net = code_list("network", w[0]);
        s.sta = code_list("station", w[1]);
        s.loc = code_list("location", w[2]);
        s.cha = code_list("channel", w[3]);
        s.start_us = time_param("starttime", w[4]);
        // An end of * keeps the default INT64_MAX, a window with no end.
        if (w[5] != "*") s.end_us = time_param("endtime", w[5]);
        if (s.start_us >= s.end_us) throw bad("POST line " + std::to_string(number) + ": start must be before end");
        selections.push_back(std::move(s));
    }
    // Done after the loop, so that names repeated anywhere in the body are seen together.
    params = canonical(keys, names);
    if (selections.empty()) throw bad("The POST body holds no selection line 'NET STA LOC CHA START END'");
}

int nodata_status(const std::map<std::string, std::string>& p) {
    auto it = p.find("nodata");
    if (it == p.end()) return 204;
    return choice_param("nodata", it->second, {"204", "404"}) == "404" ? 404 : 204;
}

std::string iso_us(int64_t us) {
    // Rounds down, also before 1970, so the fraction stays within 0 to 999999: -1 gives second -1
    // and fraction 999999, where plain division would give 0 and -1.
    const int64_t s = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    const int64_t frac = us - s * 1000000;
    std::string t = iso_text(static_cast<double>(s));
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    return t + buf + "Z";
}

}  // namespace campaign::serve
