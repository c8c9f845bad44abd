// The parameters of an FDSN web service request, checked before anything is
// looked up: names known to the service (long or short), times, numbers,
// and codes of the SEED code characters with the * and ? wildcards. A
// request that breaks any of these is answered 400 naming the parameter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace campaign::serve {

// An answer other than the data: its status and the message of its body.
struct HttpError : std::runtime_error {
    HttpError(int status_, const std::string& message) : std::runtime_error(message), status(status_) {}
    int status;
};

// A whole answer: its media type and body.
struct Answer {
    std::string type, body;
};

// The FDSN's text form of an error answer.
std::string error_body(int status, const std::string& message, const std::string& service, const std::string& url);

// A service's parameters: each long name with its short one ("" for none).
using ParamNames = std::vector<std::pair<std::string, std::string>>;

// The request's parameters by long name; 400 for a name the service does
// not take or one given twice.
std::map<std::string, std::string> canonical(const std::multimap<std::string, std::string>& given,
                                             const ParamNames& names);

// One selection of channels and time: code patterns (empty: any) and the
// window [start, end) in microseconds since 1970.
struct Selection {
    std::vector<std::string> net, sta, loc, cha;
    int64_t start_us = INT64_MIN, end_us = INT64_MAX;
};

// Whether `code` matches one of `patterns` (any when there are none); "--"
// stands for the empty location code.
bool matches(const std::vector<std::string>& patterns, const std::string& code);
bool matches(const Selection& s, const std::string& net, const std::string& sta, const std::string& loc,
             const std::string& cha);

// A comma-separated list of code patterns of parameter `name`, upper-cased;
// 400 for a character outside the SEED codes and wildcards or a pattern too
// long for its code.
std::vector<std::string> code_list(const std::string& name, const std::string& text);

// Microseconds since 1970 of an FDSN time (YYYY-MM-DD[Thh:mm:ss[.ffffff]][Z]);
// 400 naming `name` otherwise.
int64_t time_param(const std::string& name, const std::string& text);
double number_param(const std::string& name, const std::string& text, double min, double max);
int64_t integer_param(const std::string& name, const std::string& text, int64_t min, int64_t max);
bool bool_param(const std::string& name, const std::string& text);
// One of `choices`; 400 otherwise.
std::string choice_param(const std::string& name, const std::string& text, const std::vector<std::string>& choices);

// The selection that network, station, location, channel, starttime and
// endtime of `p` give.
Selection selection_of(const std::map<std::string, std::string>& p);

// A POST body: "key=value" lines, then lines "NET STA LOC CHA START END"
// (blank lines skipped). The key lines go into `params` (checked by
// `names`); each selection line into `selections`.
void parse_post(const std::string& body, const ParamNames& names, std::map<std::string, std::string>& params,
                std::vector<Selection>& selections);

// nodata=204|404 (204 when not given).
int nodata_status(const std::map<std::string, std::string>& p);

// ISO text with microseconds and a Z of microseconds since 1970.
std::string iso_us(int64_t us);

}  // namespace campaign::serve
