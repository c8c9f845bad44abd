/*
 * Reads wfdisc lines into records and the samples they describe out of their files. read_wfdisc
 * hands each line to parse_line, which splits it by columns or else by blanks and lets fill
 * convert and check the fields; a line that fails becomes a message and the reading goes on.
 * SampleReader then serves one record: its constructor limits the samples to what the file holds,
 * and its read methods share the position done_ and that limit, with every fread made in
 * read_raw_into.
 */
#include "wfdisc_read/wfdisc_read.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "samples/convert.h"

namespace css {

namespace {

struct Column {
    int first, last;  // 1-based, inclusive
};

// The fields in file order, by their columns.
constexpr Column kColumns[20] = {
    {1, 6},     {8, 15},    {17, 33},   {35, 42},   {44, 51},   {53, 60},   {62, 78},
    {80, 87},   {89, 99},   {101, 116}, {118, 133}, {135, 140}, {142, 142}, {144, 145},
    {147, 147}, {149, 212}, {214, 245}, {247, 256}, {258, 265}, {267, 283},
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

bool to_int(const std::string& s, int64_t& v) {
    // Without this test an empty field would pass as 0, because strtoll would stop at once on the
    // closing null character.
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value has to be
    // wiped first.
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = x;
    return true;
}

bool to_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    // The whole field must be a number, so 12x is refused. isfinite turns down the words nan and
    // inf as well as numbers too large for a double.
    if (*end != '\0' || !std::isfinite(x)) return false;
    v = x;
    return true;
}

// The fields by their fixed columns; false when a separator column is not
// blank, which is how a widened field shows.
bool split_columns(const std::string& text, std::vector<std::string>& fields) {
    // The load date starts in column 267, so a line needs at least the 266 columns before it. The
    // upper limit is the full width; a shorter line may have lost the blanks at its end.
    if (text.size() < 266 || text.size() > 283) return false;
    fields.clear();
    for (size_t k = 0; k < 20; ++k) {
        const size_t first = static_cast<size_t>(kColumns[k].first - 1);
        if (first > 0 && text[first - 1] != ' ') return false;
        // Only the load date can start past the end, when the line has exactly 266 characters; it
        // is then empty.
        if (first >= text.size()) {
            fields.emplace_back();
            continue;
        }
        const size_t n = static_cast<size_t>(kColumns[k].last - kColumns[k].first + 1);
        fields.push_back(trim(text.substr(first, n)));
    }
    return true;
}

// The fields as blank-separated words; the load date may hold a blank, so
// any words after the 19th are its.
bool split_blanks(const std::string& text, std::vector<std::string>& fields) {
    fields.clear();
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (fields.size() < 20) {
            fields.push_back(word);
        } else {
            // The vector is full at 20 fields, so back() is the load date. A run of blanks inside
            // it becomes a single blank.
            fields.back() += " " + word;
        }
    }
    return fields.size() == 20;
}

// Returns "" when the line is good, or else the reason it is not. Fields are stored as they are
// reached, so after a failure w may be partly filled, with sta and chan already set.
std::string fill(const std::vector<std::string>& f, const std::string& folder, WfdiscLine& w) {
    w.sta = f[0];
    w.chan = f[1];
    struct Num {
        const char* name;
        const std::string& text;
        double* d;
        int64_t* i;
    };
    // Each entry sets exactly one of its two pointers, and that choice decides whether the text is
    // read as a real number or as an integer.
    const Num nums[] = {
        {"time", f[2], &w.time, nullptr},         {"wfid", f[3], nullptr, &w.wfid},
        {"chanid", f[4], nullptr, &w.chanid},     {"jdate", f[5], nullptr, &w.jdate},
        {"endtime", f[6], &w.endtime, nullptr},   {"nsamp", f[7], nullptr, &w.nsamp},
        {"smprate", f[8], &w.smprate, nullptr},   {"calib", f[9], &w.calib, nullptr},
        {"calper", f[10], &w.calper, nullptr},    {"foff", f[17], nullptr, &w.foff},
        {"commid", f[18], nullptr, &w.commid},
    };
    for (const Num& n : nums) {
        bool ok = n.d ? to_double(n.text, *n.d) : to_int(n.text, *n.i);
        if (!ok) return std::string("its ") + n.name + " '" + n.text + "' is not a number";
    }
    w.instype = f[11];
    w.segtype = f[12];
    w.datatype = f[13];
    w.clip = f[14];
    w.dir = f[15];
    w.dfile = f[16];
    w.lddate = f[19];
    // The null nsamp of -1 is refused here, while 0 samples are allowed.
    if (w.nsamp < 0) return "its nsamp is negative";
    if (w.foff < 0) return "its foff is negative";
    if (!(w.smprate > 0)) return "its smprate is not positive";
    if (!parse_sample_type(w.datatype, w.type)) return "unknown datatype '" + w.datatype + "'";
    // Both "-", the null value, and "." stand for the folder of the wfdisc file itself. With
    // folder data/, a dir of raw and a dfile of x.w give data/raw/x.w; a dir that starts with a
    // slash is used without the folder.
    std::string dir = w.dir == "-" || w.dir == "." ? "" : w.dir;
    if (!dir.empty() && dir[0] == '/') {
        w.path = dir + "/" + w.dfile;
    } else {
        w.path = folder + (dir.empty() ? "" : dir + "/") + w.dfile;
    }
    return "";
}

}  // namespace

// The comparison is exact, so I4 is unknown. type keeps its value when false is returned.
bool parse_sample_type(const std::string& name, SampleType& type) {
    static const struct {
        const char* name;
        SampleType type;
    } kTypes[] = {{"i2", SampleType::i2}, {"i4", SampleType::i4}, {"f4", SampleType::f4},
                  {"f8", SampleType::f8}, {"s2", SampleType::s2}, {"s4", SampleType::s4},
                  {"t4", SampleType::t4}, {"t8", SampleType::t8}};
    for (const auto& t : kTypes) {
        if (name == t.name) {
            type = t.type;
            return true;
        }
    }
    return false;
}

int sample_size(SampleType type) {
    switch (type) {
        case SampleType::i2:
        case SampleType::s2: return 2;
        case SampleType::f8:
        case SampleType::t8: return 8;
        // i4, s4, f4 and t4 come here.
        default: return 4;
    }
}

bool is_integer_type(SampleType type) {
    return type == SampleType::i2 || type == SampleType::i4 || type == SampleType::s2 ||
           type == SampleType::s4;
}

std::string WfdiscLine::label() const {
    return "line " + std::to_string(number) + " (" + sta + " " + chan + ")";
}

std::string parse_line(const std::string& text, const std::string& folder, WfdiscLine& out) {
    std::vector<std::string> fields;
    // Columns are tried first because a blank inside a field, such as a folder name, or an empty
    // field would shift the words of the other method.
    if (split_columns(text, fields)) {
        // The attempt works on a copy, so that fields cut at the wrong columns do not stay in out
        // when the line has to be split again by blanks.
        WfdiscLine w = out;
        if (fill(fields, folder, w).empty()) {
            out = w;
            return "";
        }
    }
    if (!split_blanks(text, fields)) {
        return "it has " + std::to_string(fields.size()) + " fields, not 20";
    }
    // This last attempt fills out directly, which leaves sta and chan there for the caller's
    // message even when a later field is bad.
    return fill(fields, folder, out);
}

Wfdisc read_wfdisc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(path + ": cannot be opened: " + std::strerror(errno));
    Wfdisc result;
    result.path = path;
    const size_t slash = path.rfind('/');
    // The folder keeps its closing slash, so names can be joined to it directly; a path without a
    // slash gives an empty folder.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Blank lines are passed over without a message but still count, so the numbers in
        // messages match the file.
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        WfdiscLine w;
        w.number = number;
        std::string why = parse_line(text, folder, w);
        if (!why.empty()) {
            // sta is still empty when the line had too few fields for fill to be called; its first
            // two words then serve for the label.
            if (w.sta.empty()) {
                std::istringstream words(text);
                words >> w.sta >> w.chan;
            }
            result.messages.push_back(path + ": " + w.label() + " skipped: " + why);
            continue;
        }
        result.lines.push_back(std::move(w));
    }
    // getline stops in the same way at the end of the file and on a read error; bad() tells the
    // error apart, so a partial list is not returned as complete.
    if (in.bad()) throw Error(path + ": cannot be read: " + std::strerror(errno));
    return result;
}

// Trouble with the sample file does not throw here: it is put in warning_, and the reader then
// gives fewer samples or none.
SampleReader::SampleReader(const WfdiscLine& line) : line_(line) {
    const int64_t size = sample_size(line.type);
    file_ = std::fopen(line.path.c_str(), "rb");
    if (!file_) {
        warning_ = line.label() + ": sample file " + line.path + " cannot be opened (" +
                   std::strerror(errno) + "); no samples of it";
        return;
    }
    int64_t bytes = 0;
    if (fseeko(file_, 0, SEEK_END) == 0) bytes = static_cast<int64_t>(ftello(file_));
    const int64_t after = bytes > line.foff ? bytes - line.foff : 0;
    // The division drops a sample that is cut off at the end. With 1000 bytes, foff 200, 4-byte
    // samples and nsamp 250, 800 / 4 = 200 samples are available, and the warning says that 1200
    // bytes are needed.
    available_ = std::min(line.nsamp, after / size);
    if (available_ < line.nsamp) {
        warning_ = line.label() + ": sample file " + line.path + " holds " +
                   std::to_string(available_) + " of its " + std::to_string(line.nsamp) +
                   " samples (" + std::to_string(bytes) + " bytes, needs " +
                   std::to_string(line.foff + line.nsamp * size) + ")";
    }
    if (fseeko(file_, static_cast<off_t>(line.foff), SEEK_SET) != 0) available_ = 0;
}

SampleReader::~SampleReader() {
    if (file_) std::fclose(file_);
}

bool SampleReader::seek(int64_t index) {
    // An index equal to available_ is allowed: it stands just past the last sample, where the next
    // read gives 0.
    if (!file_ || index < 0 || index > available_) return false;
    const int64_t at = line_.foff + index * sample_size(line_.type);
    if (fseeko(file_, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    // done_ must move together with the file position, because the reads work out from it how many
    // samples are left.
    done_ = index;
    return true;
}

size_t SampleReader::read_raw(size_t max) {
    const int64_t left = available_ - done_;
    // The comparison is made in 64-bit signed numbers, and left is narrowed to size_t only when it
    // is the smaller of the two.
    size_t n = left < static_cast<int64_t>(max) ? static_cast<size_t>(left) : max;
    if (n == 0 || !file_) return 0;
    buf_.resize(n * static_cast<size_t>(sample_size(line_.type)));
    return read_raw_into(buf_.data(), n);
}

// dst must have room for n samples in their stored size. Fewer may come back, and 0 means that
// nothing is left or no file is open.
size_t SampleReader::read_raw_into(void* dst, size_t n) {
    const int64_t left = available_ - done_;
    if (left < static_cast<int64_t>(n)) n = static_cast<size_t>(left);
    if (n == 0 || !file_) return 0;
    const size_t size = static_cast<size_t>(sample_size(line_.type));
    size_t got = std::fread(dst, size, n, file_);
    // With the limit lowered to what was really read, later calls return 0 instead of trying the
    // missing part again.
    if (got < n) available_ = done_ + static_cast<int64_t>(got);  // the file shrank meanwhile
    done_ += static_cast<int64_t>(got);
    return got;
}

namespace {

template <typename T>
T load(const unsigned char* p, bool big) {
    // Going through a byte array avoids reading a T from an address that may not be aligned for
    // it. For the big-endian int16 bytes 01 02, the reversed copy 02 01 reads as 258 on a
    // little-endian machine.
    unsigned char b[sizeof(T)];
    if (big) {
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = p[sizeof(T) - 1 - i];
    } else {
        std::memcpy(b, p, sizeof(T));
    }
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

// Every type fits a double exactly, 32-bit integers included, so read_int can bring integers back
// from it without loss.
double value_at(const unsigned char* p, SampleType t) {
    switch (t) {
        case SampleType::i2: return load<int16_t>(p, false);
        case SampleType::s2: return load<int16_t>(p, true);
        case SampleType::i4: return load<int32_t>(p, false);
        case SampleType::s4: return load<int32_t>(p, true);
        case SampleType::f4: return static_cast<double>(load<float>(p, false));
        case SampleType::t4: return static_cast<double>(load<float>(p, true));
        case SampleType::f8: return load<double>(p, false);
        case SampleType::t8: return load<double>(p, true);
    }
    return 0;
}

}  // namespace

size_t SampleReader::read(double* out, size_t max) {
    const size_t n = read_raw(max);
    const size_t size = static_cast<size_t>(sample_size(line_.type));
    for (size_t i = 0; i < n; ++i) out[i] = value_at(buf_.data() + i * size, line_.type);
    return n;
}

size_t SampleReader::read_int(int32_t* out, size_t max) {
    // Little-endian i4 on a little-endian machine: read straight into `out`.
    if (line_.type == SampleType::i4 && std::endian::native == std::endian::little) {
        // The stored bytes already have the layout of int32_t, so neither buf_ nor a conversion
        // per sample is needed.
        return read_raw_into(out, max);
    }
    // read_raw moves done_ on, so the starting index is kept for the error message, which counts
    // samples from the start of the record.
    const int64_t first = done_;
    const size_t n = read_raw(max);
    const size_t size = static_cast<size_t>(sample_size(line_.type));
    const unsigned char* p = buf_.data();
    switch (line_.type) {
        case SampleType::i4:
        case SampleType::i2:
        case SampleType::s2:
        case SampleType::s4:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(value_at(p + i * size, line_.type));
            return n;
        default: break;
    }
    for (size_t i = 0; i < n; ++i) {
        const double v = value_at(p + i * size, line_.type);
        // Written as a negated range test, this also catches NaN, for which every comparison is
        // false. Both limits are exact in a double; 2147483648 fails the range and 2.5 fails the
        // floor test.
        if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::floor(v)) {
            throw Error(line_.label() + ": sample " + std::to_string(first + static_cast<int64_t>(i)) +
                        " (" + std::to_string(v) + ") is not a 32-bit integer");
        }
        out[i] = static_cast<int32_t>(v);
    }
    return n;
}

size_t SampleReader::read_counts(double* out, size_t max) {
    const size_t n = read(out, max);
    const int width = sample_size(line_.type);
    // signed_count needs the stored width, since the value alone no longer tells whether it came
    // from 2, 4 or 8 bytes.
    for (size_t i = 0; i < n; ++i) out[i] = signed_count(out[i], width);
    return n;
}

size_t SampleReader::read_counts(int32_t* out, size_t max) {
    const int64_t first = done_;
    const size_t n = read_int(out, max);
    const int width = sample_size(line_.type);
    for (size_t i = 0; i < n; ++i) {
        // The count is worked out in 64 bits so that its range can be tested before it is
        // narrowed. A throw leaves the earlier entries of out converted and the position already
        // past the whole block.
        const int64_t c = signed_count<int64_t>(out[i], width);
        if (c < INT32_MIN || c > INT32_MAX) {
            throw Error(line_.label() + ": sample " + std::to_string(first + static_cast<int64_t>(i)) + " (" +
                        std::to_string(out[i]) + ") gives a count outside the 32-bit range");
        }
        out[i] = static_cast<int32_t>(c);
    }
    return n;
}

}  // namespace css
