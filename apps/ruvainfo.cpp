// ruvainfo: tells what a recording holds and what keldro would write from it,
// writing nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "campaign/convert/scan.h"
#include "info/recording_info.h"
#include "platform/console.h"
#include "recording/check.h"
#include "recording/results.h"

namespace {

// Turns each command-line name into one or more items, reads each item's facts and prints them as
// aligned text or as a single JSON document. main parses the options, expand replaces folders by
// the recordings found in them, and tell handles one item at a time. Text is printed as each item
// is told; JSON objects are gathered in an array and printed once after the loop. Both forms draw
// on the same RecordingInfo and its plan, so a fact added to print_text usually belongs in
// info_json too. The exit status is the highest that tell returned.
const char kUsageLine[] = "Usage: ruvainfo RECORDING|FOLDER... [--json]\n";

// Printed straight after kUsageLine, so it does not repeat the usage. The exit statuses listed
// here are produced by tell and usage_error and must change together with them.
const char kHelp[] =
    "Tells what recordings hold and what keldro would write from them; writes nothing.\n"
    "A FOLDER is searched for *.rvd (any case), as keldro-batch convert does.\n"
    "\n"
    "  --json     print the facts as one JSON document (an array of them for several\n"
    "             recordings; a recording that cannot be told about as its error)\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 facts printed, 1 keldro would refuse a recording,\n"
    "2 a recording cannot be opened or read, or a usage error (the highest of them).\n";

// Returns the exit status 2 so that main can report and leave in one statement. The message needs
// no newline of its own.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "ruvainfo: %s\n%s", message.c_str(), kUsageLine);
    return 2;
}

// `f` must hold exactly one conversion, for a double. Results longer than 63 characters are cut by
// snprintf.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string epoch_text(double t) {
    return fmt("%.5f", t);
}

// "YYYY-MM-DD HH:MM:SS", with milliseconds when the seconds have a fraction.
std::string calendar_text(const Calendar& c) {
    // The empty string stands for "no date"; when_text tests for it and prints "no calendar date"
    // instead.
    if (!c.ok) return "";
    char buf[64];
    double s = c.second;
    // Whole seconds take two digits and others six characters with the point, both zero-padded:
    // 5.0 gives "05", 5.25 gives "05.250".
    std::string sec =
        s == static_cast<double>(static_cast<int>(s)) ? fmt("%02.0f", s) : fmt("%06.3f", s);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:", c.year, c.month, c.day, c.hour,
                  c.minute);
    return buf + sec;
}

std::string when_text(const Calendar& c, double epoch) {
    std::string cal = calendar_text(c);
    return (cal.empty() ? "no calendar date" : cal) + " (epoch " + epoch_text(epoch) + ")";
}

// Gives number and name pairs such as "1 ABC, 2 DEF", or "none" for an empty list, so that a label
// never stands without a value.
std::string channel_list(const std::vector<ChannelRef>& chans) {
    if (chans.empty()) return "none";
    std::string s;
    for (const ChannelRef& c : chans)
        s += (s.empty() ? "" : ", ") + std::to_string(c.number) + " " + con_visible(c.name);
    return s;
}

std::string plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A whole rate prints without decimals or exponent, others in %g's short form: 100.0 gives "100",
// 12.5 gives "12.5".
std::string rate_text(double hz) {
    return hz == static_cast<double>(static_cast<int64_t>(hz)) ? fmt("%.0f", hz) : fmt("%g", hz);
}

// Collects the whole report in `out` and writes it with one call at the end.
void print_text(const RecordingInfo& in) {
    const RecordingPlan& f = in.plan;
    std::string out;
    // Pads the label to 13 characters and adds a space, so values start in the 15th column. The
    // "Recording:" heading that tell prints for a failed item is spaced by hand to the same
    // column.
    auto line = [&out](const char* label, const std::string& value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%-13s ", label);
        out += buf + value + "\n";
    };
    line("Recording:", in.input + ", " + std::to_string(f.fsize) + " bytes");
    line("Station:", con_visible(in.station));
    line("Start:", when_text(in.start, f.startime) + ", jdate " + std::to_string(in.jdate));
    line("iRec_len:", plural(in.rec_len, "second", "seconds") + " per block");
    std::string tl = plural(f.tlim, "second", "seconds") + ", from " + f.tlim_from;
    // tlim_from is a C string, so its text is compared, not its pointer.
    if (std::strcmp(f.tlim_from, "sysprm.Tlim") == 0) tl += " (str[1].iFile_size is 0)";
    tl += in.tlim_ends_walk ? "; it ends the wfdisc walk" : "; it does not end the walk";
    line("Time limit:", tl);
    line("Groups:", "N_grp " + std::to_string(in.ds.N_grp));
    for (const GroupInfo& g : in.groups) {
        std::string s = std::to_string(g.freq) + " Hz, channels " + channel_list(g.chans);
        // N_ch is shown here only when negative; info_json gives it for every group.
        if (g.n_ch < 0) s += " (N_ch " + std::to_string(g.n_ch) + ")";
        if (g.selected) {
            s += ": selected";
        } else {
            s += ": not selected";
            // A group can be unselected with no channel missing from the stream; its line then
            // ends at "not selected".
            if (!g.not_in_stream.empty()) {
                std::string nums;
                for (int c : g.not_in_stream)
                    nums += (nums.empty() ? "" : ", ") + std::to_string(c);
                s += g.not_in_stream.size() == 1 ? ", channel " + nums + " is not in the stream"
                                                 : ", channels " + nums + " are not in the stream";
            }
        }
        line(("  grp[" + std::to_string(g.index) + "]").c_str(), s);
    }
    line("Stream:", "str[1], channels " + channel_list(in.stream));
    line("Converted:", plural(static_cast<int64_t>(in.channels.size()), "channel", "channels") +
                           " in walk order, as \"keldro " + in.input + "\" writes them");
    // These headings are aligned by hand with the widths in the row format below; change both
    // together.
    out += "   pos chan    group  rate Hz     nsamp  last sample       sample file\n";
    for (const ConvertedChannel& c : in.channels) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "   %3d %-7s grp[%d] %7s %9d  %-17s ", c.pos,
                      con_visible(c.chan.name).c_str(), c.group, rate_text(c.smprate).c_str(),
                      c.nsamp, epoch_text(c.endtime).c_str());
        // The sample file's path is appended outside `buf`, so its length is not bound by the 160
        // bytes.
        out += buf + c.sample_file + "\n";
    }
    line("Wfdisc file:", in.wfdisc_file);
    std::string blocks = std::to_string(f.blocks);
    // Both counts are told only when they differ: 10 and 12 give "10 in the wfdisc lines, 12 in
    // the sample files".
    if (in.data_blocks != f.blocks)
        blocks +=
            " in the wfdisc lines, " + std::to_string(in.data_blocks) + " in the sample files";
    line("Blocks:", blocks + ", each " + std::to_string(f.walk.step) + " bytes");
    line("Duration:", fmt("%.0f", in.duration) + " seconds");
    line("End:", when_text(in.end_cal, in.end) + ", the end of the last block");
    if (in.warnings.empty()) line("Warnings:", "none");
    for (const std::string& w : in.warnings) line("Warning:", w);
    std::fputs(out.c_str(), stdout);
}

// "calendar" stays null when there is no date, so the key is present either way and a script need
// not test for it.
nlohmann::ordered_json when_json(const Calendar& c, double epoch) {
    nlohmann::ordered_json j = {{"epoch", epoch}, {"calendar", nullptr}};
    if (c.ok) j["calendar"] = calendar_text(c);
    return j;
}

// Starting from an explicit array makes an empty list print as [] and not as null.
nlohmann::ordered_json channels_json(const std::vector<ChannelRef>& chans) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const ChannelRef& c : chans)
        a.push_back({{"number", c.number}, {"name", con_visible(c.name)}});
    return a;
}

nlohmann::ordered_json info_json(const RecordingInfo& in) {
    const RecordingPlan& f = in.plan;
    nlohmann::ordered_json j;
    j["recording"] = in.input;
    j["file_size"] = f.fsize;
    j["station"] = con_visible(in.station);
    j["start"] = when_json(in.start, f.startime);
    // when_json returned an object, so jdate and the block header fields join "epoch" and
    // "calendar" in it. The assignment of j["start"] must come first, or it would replace them.
    j["start"]["jdate"] = in.jdate;
    j["start"]["first_block_header"] = {{"i_y", f.hd.i_y},  {"i_mo", f.hd.i_mo}, {"i_d", f.hd.i_d},
                                        {"i_h", f.hd.i_h},  {"i_mi", f.hd.i_mi}, {"i_s", f.hd.i_s},
                                        {"i_ms", f.hd.i_ms}};
    j["iRec_len"] = in.rec_len;
    j["time_limit"] = {
        {"seconds", f.tlim}, {"from", f.tlim_from}, {"ends_walk", in.tlim_ends_walk}};
    j["N_grp"] = in.ds.N_grp;
    j["groups"] = nlohmann::ordered_json::array();
    for (const GroupInfo& g : in.groups)
        j["groups"].push_back({{"index", g.index},
                               {"rate", g.freq},
                               {"N_ch", g.n_ch},
                               {"channels", channels_json(g.chans)},
                               {"selected", g.selected},
                               {"not_in_stream", g.not_in_stream}});
    j["stream"] = channels_json(in.stream);
    j["channels"] = nlohmann::ordered_json::array();
    for (const ConvertedChannel& c : in.channels)
        j["channels"].push_back({{"position", c.pos},
                                 {"number", c.chan.number},
                                 {"name", con_visible(c.chan.name)},
                                 {"group", c.group},
                                 {"rate", c.smprate},
                                 {"nsamp", c.nsamp},
                                 {"endtime", c.endtime},
                                 {"dfile", c.dfile},
                                 {"sample_file", c.sample_file}});
    j["wfdisc_file"] = in.wfdisc_file;
    j["block_length"] = f.walk.step;
    j["blocks"] = f.blocks;
    j["data_blocks"] = in.data_blocks;
    // The unrounded value, whereas the text form prints whole seconds.
    j["duration"] = in.duration;
    j["end"] = when_json(in.end_cal, in.end);
    j["warnings"] = in.warnings;
    return j;
}

// Paths are shown as typed; bytes that are not UTF-8 become U+FFFD.
void print_json(const nlohmann::ordered_json& j) {
    // The default error handler would throw on a path that is not valid UTF-8; `replace` keeps the
    // output going. The `false` leaves valid non-ASCII characters unescaped.
    std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs((text + "\n").c_str(), stdout);
}

// A recording to tell about, or what went wrong finding recordings (a
// folder that cannot be read or holds none).
struct Item {
    std::string name;
    // Empty for a recording still to be read; tell takes any other text as the final result and
    // reads nothing.
    std::string error;
};

// The recordings named: files as given, folders searched for *.rvd as
// keldro-batch convert searches a SOURCE.
std::vector<Item> expand(const std::vector<std::string>& names, bool& folders) {
    std::vector<Item> items;
    for (const std::string& name : names) {
        struct stat st {};
        // A name that cannot be examined is kept as a recording, so that reading it reports the
        // failure. stat follows symbolic links, so a link to a folder is searched as a folder.
        if (::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            items.push_back({name, ""});
            continue;
        }
        // Only ever set, never cleared: the caller must pass it in as false.
        folders = true;
        // One scan per folder keeps the items in the order of the arguments. Within a folder,
        // recordings come first, then scan errors, then the notice that nothing was found.
        const campaign::Scan scan = campaign::scan_sources({name}, {}, {});
        for (const campaign::Found& f : scan.found) items.push_back({f.shown, ""});
        for (const campaign::ScanError& e : scan.errors) items.push_back({e.path, e.message});
        for (const std::string& e : scan.empty) items.push_back({e, "no recordings found under " + e});
    }
    return items;
}

// Tells about one recording: its facts as text, or as JSON into `json`
// (its error when it cannot be told about). Returns the exit status.
int tell(const Item& item, bool as_json, bool many, nlohmann::ordered_json& json) {
    const std::string& name = item.name;
    RecordingInfo info;
    std::string why;
    InfoError ioerr;
    const bool found = item.error.empty();
    // The 0 for an item that already has an error is only a filler, which is why the tests below
    // look at `found` before `r`.
    const int r = found ? read_recording_info(name, info, why, ioerr) : 0;
    if (found && r == 0) {
        if (as_json) {
            json = info_json(info);
        } else {
            print_text(info);
        }
        return 0;
    }
    // Only a refusal gives 1; a failed open or read and a folder's error both give 2.
    const int status = found && r == kRefused ? 1 : 2;
    const std::string error = !found           ? item.error
                              : r == kRefused ? "Bad recording: " + why
                                              : std::string("Cannot ") + ioerr.verb + " " + name + ": " +
                                                    std::strerror(ioerr.err);
    if (as_json) {
        json = {{"recording", name}, {"error", error}, {"status", status}};
        // The error goes to standard error as well, where the text form has it.
        std::fprintf(stderr, "ruvainfo: %s\n", error.c_str());
    } else {
        // The name is needed only to tell several results apart.
        if (many) con_print("Recording:    %s\n", name.c_str());
        con_print("%s\n", error.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    bool json = false, options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" is taken as a name, as is everything after "--", which allows names that
        // begin with a dash.
        if (!options_end && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                options_end = true;
            } else if (a == "--json") {
                json = true;
            } else if (a == "--help" || a == "-h") {
                // Acts at once, so later arguments are not looked at and no recording need be
                // named.
                std::printf("%s%s", kUsageLine, kHelp);
                return 0;
            } else if (a == "--version") {
                std::printf("ruvainfo %s\n", KELDRO_VERSION);
                return 0;
            } else {
                return usage_error("unknown option " + a);
            }
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) return usage_error("no recording given");
    bool folders = false;
    const std::vector<Item> items = expand(names, folders);
    // A folder gives a list whatever it holds, so that scripts see one form.
    const bool many = items.size() > 1 || folders;
    int status = 0;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (size_t i = 0; i < items.size(); ++i) {
        // Text: one block per recording, a blank line between them.
        if (many && !json && i > 0) con_print("\n");
        nlohmann::ordered_json one;
        // The highest status wins whatever the order: 0, 2, 1 ends as 2.
        status = std::max(status, tell(items[i], json, many, one));
        // Failed items are added too, as their error objects, so the array has one element per
        // item in order.
        if (json) all.push_back(one);
        con_flush();
    }
    // all[0] exists here: without folders each name gives exactly one item, and an empty list of
    // names was turned away above.
    if (json) print_json(many ? all : all[0]);
    std::fflush(stdout);
    return status;
}
