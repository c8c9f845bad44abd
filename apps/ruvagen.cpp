// ruvagen: writes a synthetic recording file for tests and benchmarks.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvagen/ruvagen.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
// 512 MiB is 536870912 bytes. It is used twice: when the bench preset is built, and again at the
// end of main, where the block count is worked out for the final layout.
constexpr int64_t kBenchDefaultMiB = 512;

const char kUsage[] =
    "Usage: ruvagen OUTFILE [options]\n"
    "Writes a synthetic recording file.\n"
    "\n"
    "Options:\n"
    "  --preset sample|bench  start from a preset (other options then change it)\n"
    "                         sample: station KTV, groups 100 Hz {0,1,2}, 100 Hz {3},\n"
    "                                 50 Hz {4,5}; stream {0,1,2,3}; 30 blocks of 2 s\n"
    "                         bench:  16 channels at 250 Hz in one group, blocks of\n"
    "                                 2 s, 512 MiB unless --size-mib is given\n"
    "  --station S            station code (at most 8 bytes)\n"
    "  --group FREQ:C,C,...   add a group (repeatable, in group index order;\n"
    "                         the first --group replaces the preset's groups)\n"
    "  --stream C,C,...       channels of the recording stream (may be empty)\n"
    "  --rec-len N            seconds per block (iRec_len)\n"
    "  --file-size N          iFile_size\n"
    "  --tlim N               SysPrm.Tlim\n"
    "  --name C=NAME          name of channel C (repeatable; default C<c>)\n"
    "  --start YYYY-MM-DDTHH:MM:SS[+MS]\n"
    "                         start fields of the first block header (MS raw)\n"
    "  --blocks N             number of whole blocks\n"
    "  --size-mib N           choose the number of blocks for about N MiB\n"
    "  --cut N                remove N bytes from the end of the file\n"
    "  --wave sine|ramp|sine:F:A\n"
    "                         sample pattern (default sine); sine:F:A is a sine of\n"
    "                         F Hz and A counts about the word 32767 on every channel\n"
    "  --later-dates stamps|shifted\n"
    "                         start fields of later block headers: each block's\n"
    "                         time (default), or other dates than the first's\n"
    "  --jump B:S             from block B on, stamps run S more seconds ahead\n"
    "                         (a clock jump, or a pause when S > 0; repeatable)\n"
    "  --drift S              stamps gain S seconds per block (whole seconds written)\n"
    "  --clock PPM,OFFSET,YYYY-MM-DDTHH:MM:SS\n"
    "                         the station's clock: its stamps run OFFSET seconds\n"
    "                         ahead of the samples at that time and gain PPM\n"
    "                         microseconds a second (whole seconds written); give\n"
    "                         every recording of a station the same clock\n"
    "  --position LAT,LON,ALT[,NOISE]\n"
    "                         position in every block header; lat and lon move by\n"
    "                         up to NOISE degrees from block to block\n"
    "  --n-grp-raw B          store the byte B (-128..255) as N_grp\n"
    "  --group-nch-raw G=B    store the byte B as N_ch of group G\n"
    "  --stream-nch-raw B     store the byte B as the stream's N_ch\n"
    "  --help                 show this text\n";

// Returns 2 so that main can report and leave in one statement. A failed write returns 1, so a
// script can tell a wrong call from a disk problem.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "ruvagen: %s\n%s", message.c_str(), kUsage);
    return 2;
}

template <typename T>
std::optional<T> parse_int(std::string_view s) {
    T v{};
    const char* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    // std::from_chars stops at the first character it cannot use and still reports success, so
    // "12x" is caught by p != end. It takes no leading blank and no '+', and a number too large
    // for T comes back as an error instead of wrapping.
    if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

// Both bounds are allowed values. Text that overflows an int has already failed in parse_int, so
// it cannot wrap into the range.
std::optional<int> parse_ranged(std::string_view s, int lo, int hi) {
    const auto v = parse_int<int>(s);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// A comma-separated list of channel bytes; the empty string is the empty list.
std::optional<std::vector<int>> parse_list(std::string_view s) {
    std::vector<int> out;
    if (s.empty()) return out;
    size_t pos = 0;
    // An empty part is an error, because it is no number: "0,1" gives {0, 1}, but "0,,1" and "0,"
    // are refused. This loop therefore ends on the part without a comma and not on the end of the
    // text.
    while (true) {
        const size_t comma = s.find(',', pos);
        const auto v = parse_ranged(s.substr(pos, comma == std::string_view::npos ? comma : comma - pos),
                                    -128, 127);
        if (!v) return std::nullopt;
        out.push_back(*v);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

std::optional<double> parse_real(std::string_view s) {
    double v = 0;
    const char* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    // std::from_chars accepts "inf" and "nan" as numbers, so the finite test is needed to keep
    // them out of the recording.
    if (s.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
    return v;
}

// LAT,LON,ALT[,NOISE]: degrees, metres (int16), degrees.
std::optional<ruvagen::Position> parse_position(std::string_view s) {
    std::vector<std::string_view> parts;
    for (size_t pos = 0;;) {
        const size_t comma = s.find(',', pos);
        parts.push_back(s.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    // Empty parts are kept by the loop above, so "1,,3" counts as three parts here and then fails
    // when the second is read as a number.
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
    ruvagen::Position p;
    const auto lat = parse_real(parts[0]), lon = parse_real(parts[1]);
    const auto alt = parse_ranged(parts[2], -32768, 32767);
    // A missing fourth part becomes a noise of 0, which lets one test below handle both forms. A
    // fourth part that is present but unreadable still fails.
    const auto noise = parts.size() == 4 ? parse_real(parts[3]) : std::optional<double>(0.0);
    if (!lat || !lon || !alt || !noise || *noise < 0) return std::nullopt;
    p.lat = *lat;
    p.lon = *lon;
    p.alt = *alt;
    p.noise = *noise;
    return p;
}

// "A=B" split at the first '='.
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view s, char sep) {
    // The parts are views into the argument and hold no copy, so the text behind s has to outlive
    // them. Either part may be empty: "100:" gives "100" and "", which main accepts as a group
    // without channels. Later separators stay in the second part.
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) return std::nullopt;
    return std::make_pair(s.substr(0, i), s.substr(i + 1));
}

// sine:F:A, a tone of F Hz (above 0) and A counts (0 to 32767).
bool tone_of(std::string_view s, ruvagen::RecordingDesc& desc) {
    // "sine:5:1000" is split twice, first into "sine" and "5:1000", then into 5 Hz and 1000
    // counts. desc is changed only after all tests have passed.
    const auto kind = split_at(s, ':');
    if (!kind || kind->first != "sine") return false;
    const auto parts = split_at(kind->second, ':');
    if (!parts) return false;
    const auto hz = parse_real(parts->first), amplitude = parse_real(parts->second);
    // The amplitude limit keeps the tone within an unsigned 16-bit word: swinging 32767 counts
    // about 32767 covers 0 to 65534.
    if (!hz || !amplitude || !(*hz > 0) || *amplitude < 0 || *amplitude > 32767) return false;
    desc.wave = ruvagen::Wave::tone;
    desc.tone = {*hz, *amplitude};
    return true;
}

// YYYY-MM-DDTHH:MM:SS with an optional +MS; every field is an int16.
bool parse_start(std::string_view s, ruvagen::RecordingDesc& desc) {
    // Five separators stand between six fields. The last field ends at '+' or at the end of the
    // text, so it is handled apart in the loop.
    const char seps[] = {'-', '-', 'T', ':', ':'};
    int* fields[] = {&desc.year, &desc.month, &desc.day, &desc.hour, &desc.minute, &desc.second};
    int values[7] = {};
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        size_t end;
        if (i < 5) {
            end = s.find(seps[i], pos);
            if (end == std::string_view::npos) return false;
        } else {
            end = s.find('+', pos);
            if (end == std::string_view::npos) end = s.size();
        }
        // The range is that of the stored field and not of a calendar, so a month of 13 passes.
        const auto v = parse_ranged(s.substr(pos, end - pos), -32768, 32767);
        if (!v) return false;
        values[i] = *v;
        // Steps over the separator. When the seconds end the text, this puts pos one past its
        // size, which is how the code below knows that no '+' was there.
        pos = end + 1;
    }
    // With "2024-01-02T03:04:05" the text has 19 characters and pos is 20, so the milliseconds
    // stay 0. With "+250" added, pos is 20 of 23 and 250 is read. A bare '+' at the end makes pos
    // equal to the size, and the empty number is refused.
    if (pos <= s.size()) {
        const auto v = parse_ranged(s.substr(pos), -32768, 32767);
        if (!v) return false;
        values[6] = *v;
    }
    // Copied only once all fields are good, so a failed call leaves desc as it was.
    for (int i = 0; i < 6; ++i) *fields[i] = values[i];
    desc.ms = values[6];
    return true;
}

}  // namespace

// Reads the arguments in three passes: help first, then the preset, then the options in their
// order. What depends on the complete layout, namely the raw channel counts of groups and the
// number of blocks, waits until the loop is done. Only then is the file written.
int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("no output file given");

    // Help is looked for before all else and wins wherever it stands. The option loop could not
    // handle it, since it expects a value after anything that starts with "--".
    for (const auto a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }

    ruvagen::RecordingDesc desc;
    bool bench = false;
    // The preset is applied first wherever it stands, so other options change it.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--preset") continue;
        if (i + 1 >= args.size()) return usage_error("--preset needs a value");
        if (args[i + 1] == "sample") {
            // Replaces the whole description, so with several presets the last one counts, and the
            // bench flag follows it.
            desc = ruvagen::sample_preset();
            bench = false;
        } else if (args[i + 1] == "bench") {
            desc = ruvagen::bench_preset(kBenchDefaultMiB * kMiB);
            bench = true;
        } else {
            return usage_error("unknown preset: " + std::string(args[i + 1]));
        }
    }

    std::string outfile;
    bool groups_given = false;
    bool blocks_given = false;
    std::optional<int64_t> size_mib;
    std::vector<std::pair<int, int>> group_nch_raw;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // Anything without a leading "--" is taken as the output file, including a word with a
        // single dash.
        if (a.size() < 2 || a.substr(0, 2) != "--") {
            if (!outfile.empty()) return usage_error("more than one output file given");
            // An empty outfile means that none was given yet, so an empty name must not be stored.
            if (a.empty()) return usage_error("empty output file name");
            outfile = std::string(a);
            continue;
        }
        // All options here take exactly one value. Taking it at once with ++i also lets values
        // begin with a dash, as in --drift -0.5, without being read as options.
        if (i + 1 >= args.size()) return usage_error(std::string(a) + " needs a value");
        const std::string_view v = args[++i];
        const std::string bad = "bad value for " + std::string(a) + ": " + std::string(v);

        // This branch has to stay although it does nothing: it consumes the preset's name, and
        // without it --preset would end as an unknown option.
        if (a == "--preset") {
            // already applied
        } else if (a == "--station") {
            if (v.size() > 8) return usage_error(bad);
            desc.station = std::string(v);
        } else if (a == "--group") {
            const auto parts = split_at(v, ':');
            if (!parts) return usage_error(bad);
            const auto freq = parse_ranged(parts->first, -32768, 32767);
            const auto chans = parse_list(parts->second);
            if (!freq || !chans) return usage_error(bad);
            // The first --group drops the preset's groups and later ones add to the list, so a
            // group's index is its position on the command line.
            if (!groups_given) desc.groups.clear();
            groups_given = true;
            ruvagen::GroupDesc g;
            g.freq = *freq;
            g.chans = *chans;
            desc.groups.push_back(g);
        } else if (a == "--stream") {
            const auto chans = parse_list(v);
            if (!chans) return usage_error(bad);
            desc.stream = *chans;
        } else if (a == "--rec-len") {
            const auto n = parse_ranged(v, -128, 127);
            if (!n) return usage_error(bad);
            desc.rec_len = *n;
        } else if (a == "--file-size") {
            const auto n = parse_ranged(v, -32768, 32767);
            if (!n) return usage_error(bad);
            desc.file_size = *n;
        } else if (a == "--tlim") {
            const auto n = parse_ranged(v, -32768, 32767);
            if (!n) return usage_error(bad);
            desc.tlim = *n;
        } else if (a == "--name") {
            const auto parts = split_at(v, '=');
            if (!parts) return usage_error(bad);
            const auto c = parse_ranged(parts->first, 0, 15);
            if (!c || parts->second.size() > 8) return usage_error(bad);
            // Fills the list up to channel C before that entry is set. With an empty list, --name
            // 3=Z first adds the names of channels 0 to 3 from channel_name and then replaces the
            // last one, so the lower channels keep proper names.
            while (desc.names.size() <= static_cast<size_t>(*c))
                desc.names.push_back(ruvagen::channel_name(desc, static_cast<int>(desc.names.size())));
            desc.names[static_cast<size_t>(*c)] = std::string(parts->second);
        } else if (a == "--start") {
            if (!parse_start(v, desc)) return usage_error(bad);
        } else if (a == "--blocks") {
            const auto n = parse_int<int64_t>(v);
            if (!n || *n < 0) return usage_error(bad);
            desc.blocks = *n;
            blocks_given = true;
        } else if (a == "--size-mib") {
            const auto n = parse_int<int64_t>(v);
            // The limit of 1048576 MiB is 2^40 bytes, so the later multiplication by kMiB stays
            // well within int64_t.
            if (!n || *n <= 0 || *n > (int64_t{1} << 20)) return usage_error(bad);
            size_mib = *n;
        } else if (a == "--cut") {
            const auto n = parse_int<int64_t>(v);
            if (!n || *n < 0) return usage_error(bad);
            desc.cut = *n;
        } else if (a == "--wave") {
            if (v == "sine") desc.wave = ruvagen::Wave::sine;
            else if (v == "ramp") desc.wave = ruvagen::Wave::ramp;
            else if (!tone_of(v, desc)) return usage_error(bad);
        } else if (a == "--later-dates") {
            if (v == "stamps") desc.later = ruvagen::LaterDates::stamps;
            else if (v == "shifted") desc.later = ruvagen::LaterDates::shifted;
            else return usage_error(bad);
        } else if (a == "--jump") {
            const auto parts = split_at(v, ':');
            if (!parts) return usage_error(bad);
            const auto b = parse_int<int64_t>(parts->first);
            const auto sec = parse_ranged(parts->second, -86400 * 366, 86400 * 366);
            // Block 0 cannot jump; its time is what --start sets. Repeated options add to the
            // list, and 366 days in seconds is 31622400, which fits an int.
            if (!b || *b < 1 || !sec) return usage_error(bad);
            desc.jumps.push_back({*b, *sec});
        } else if (a == "--drift") {
            const auto d = parse_real(v);
            if (!d) return usage_error(bad);
            desc.drift = *d;
        } else if (a == "--clock") {
            const auto rate = split_at(v, ',');
            // Three comma-separated parts are taken by two splits. A missing part leaves an empty
            // optional, which the ternaries pass on, so the single test below covers all cases.
            const auto rest = rate ? split_at(rate->second, ',') : std::nullopt;
            const auto ppm = rate ? parse_real(rate->first) : std::nullopt;
            const auto offset = rest ? parse_real(rest->first) : std::nullopt;
            // A scratch description, so that parse_start can be reused without changing the
            // recording's own start time.
            ruvagen::RecordingDesc at;
            // The order protects the dereference: a value in offset proves that rest exists.
            // Milliseconds must be 0 because the reference time is kept as a whole second.
            if (!ppm || !offset || !parse_start(rest->second, at) || at.ms != 0) return usage_error(bad);
            desc.clock = {*ppm, *offset, ruvagen::start_second(at)};
        } else if (a == "--position") {
            const auto p = parse_position(v);
            if (!p) return usage_error(bad);
            desc.position = true;
            desc.pos = *p;
        } else if (a == "--n-grp-raw") {
            // The range covers both ways to write a byte, so -1 and 255 stand for the same stored
            // bits.
            const auto n = parse_ranged(v, -128, 255);
            if (!n) return usage_error(bad);
            desc.n_grp_override = *n;
        } else if (a == "--stream-nch-raw") {
            const auto n = parse_ranged(v, -128, 255);
            if (!n) return usage_error(bad);
            desc.stream_n_ch_override = *n;
        } else if (a == "--group-nch-raw") {
            const auto parts = split_at(v, '=');
            if (!parts) return usage_error(bad);
            const auto g = parse_ranged(parts->first, 0, 5);
            const auto n = parse_ranged(parts->second, -128, 255);
            if (!g || !n) return usage_error(bad);
            // Kept for later instead of applied, since a following --group could still clear or
            // extend the list of groups.
            group_nch_raw.emplace_back(*g, *n);
        } else {
            return usage_error("unknown option: " + std::string(a));
        }
    }

    if (outfile.empty()) return usage_error("no output file given");
    if (blocks_given && size_mib) return usage_error("--blocks and --size-mib exclude each other");
    // By now the groups are final, so the index can be checked against the real count. If one
    // group is named twice, the later value wins.
    for (const auto& [g, n] : group_nch_raw) {
        if (static_cast<size_t>(g) >= desc.groups.size())
            return usage_error("--group-nch-raw names group " + std::to_string(g) + ", which is not given");
        desc.groups[static_cast<size_t>(g)].n_ch_override = n;
    }
    // Block count follows the final layout, so it is chosen after all options.
    if (size_mib) desc.blocks = ruvagen::blocks_for_size(desc, *size_mib * kMiB);
    else if (bench && !blocks_given) desc.blocks = ruvagen::blocks_for_size(desc, kBenchDefaultMiB * kMiB);

    if (ruvagen::write_file(desc, outfile) != 0) {
        // errno has to be read straight after the failed write, since another library call in
        // between could overwrite the reason.
        std::fprintf(stderr, "ruvagen: cannot write %s: %s\n", outfile.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
