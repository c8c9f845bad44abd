// Reading of CSS 3.0 wfdisc files and of the samples their lines describe.
//
// Lines are read by their fixed columns; a line whose columns do not hold
// (a field widened because its value did not fit) is split on blanks instead.
// Both CR LF and LF line ends are taken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace css {

// Sample types of the datatype field: little-endian i2, i4, f4, f8 and the
// big-endian s2, s4, t4, t8.
enum class SampleType { i2, i4, f4, f8, s2, s4, t4, t8 };

// False when `name` is none of the types above.
bool parse_sample_type(const std::string& name, SampleType& type);
int sample_size(SampleType type);
bool is_integer_type(SampleType type);


struct WfdiscLine {
    int number = 0;  // line number in its file, from 1
    std::string sta, chan;
    double time = 0, endtime = 0;
    int64_t wfid = -1, chanid = -1, jdate = -1;
    int64_t nsamp = 0;
    double smprate = 0, calib = 0, calper = 0;
    std::string instype, segtype, datatype, clip, dir, dfile;
    int64_t foff = 0;
    int64_t commid = -1;
    std::string lddate;
    SampleType type = SampleType::i4;
    std::string path;  // the sample file: dir/dfile, relative to the wfdisc file's folder

    // "line N (STA CHAN)", as messages name a line.
    std::string label() const;
};

struct Wfdisc {
    std::string path;
    std::vector<WfdiscLine> lines;       // lines that can be read, in file order
    std::vector<std::string> messages;   // one per line skipped, naming it
};

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a wfdisc file. Blank lines are passed over; a line that cannot be
// parsed, or has an unknown datatype, is left out with a message. Throws
// Error when the file cannot be read.
Wfdisc read_wfdisc(const std::string& path);

// Parses one line (without its line end) into `out`; "" on success, else why not.
std::string parse_line(const std::string& text, const std::string& folder, WfdiscLine& out);

// Streams the samples of one line in pieces, without loading them whole.
// A sample file that is missing or shorter than foff + nsamp x size gives a
// warning naming the line, and the samples it does hold.
class SampleReader {
public:
    explicit SampleReader(const WfdiscLine& line);
    ~SampleReader();
    SampleReader(const SampleReader&) = delete;
    SampleReader& operator=(const SampleReader&) = delete;

    // Samples that can be read (at most nsamp).
    int64_t available() const { return available_; }
    // "" when the file holds all nsamp samples.
    const std::string& warning() const { return warning_; }

    // Reads up to `max` next samples; returns how many (0 at the end).
    // read() gives the values as doubles; read_int() as 32-bit integers and
    // throws Error for a floating-point value that is not a whole number in
    // the 32-bit range.
    size_t read(double* out, size_t max);
    size_t read_int(int32_t* out, size_t max);
    // read() and read_int() giving the signed counts c = u - 32767 of the
    // recorded samples u, as this project's sample files hold them: u - 32767
    // with its 16-bit wrap in a 2-byte type, u in the others (see
    // samples/convert.h). read_counts(int32_t*) throws Error for a value
    // whose count is not a 32-bit integer.
    size_t read_counts(double* out, size_t max);
    size_t read_counts(int32_t* out, size_t max);
    // Goes to sample `index` (0..available()); false when that cannot be done.
    bool seek(int64_t index);

private:
    size_t read_raw(size_t max);
    // Reads up to `n` next samples as they are stored into `dst`.
    size_t read_raw_into(void* dst, size_t n);

    const WfdiscLine& line_;
    std::FILE* file_ = nullptr;
    int64_t available_ = 0;
    int64_t done_ = 0;
    std::string warning_;
    std::vector<unsigned char> buf_;
};

}  // namespace css
