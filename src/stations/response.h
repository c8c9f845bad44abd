// Instrument responses: the stages from ground motion to counts, as
// StationXML describes them, built from a sensor's physical parameters or
// read from response files, evaluated at any frequency and written as
// StationXML, SAC pole-zero and RESP text.
//
// A stage is a filter (poles and zeros of a Laplace transform, or digital
// coefficients) times its gain. The poles and zeros are scaled by the
// normalization factor A0 to 1 at the normalization frequency, so that the
// stage's gain there is its gain; the response of the whole channel is the
// product of its stages, and its sensitivity that product's modulus at one
// frequency in the passband.
#pragma once

#include <complex>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace response {

using cplx = std::complex<double>;

enum class Filter {
    poles_zeros,   // analog: LAPLACE (RADIANS/SECOND), or LAPLACE (HERTZ) when `hertz`
    coefficients,  // digital: numerator and denominator in powers of z^-1
    fir,           // digital: numerator only, `symmetry` NONE, ODD or EVEN
};

struct Stage {
    Filter filter = Filter::poles_zeros;
    std::string input_units, output_units;  // unit names as written ("M/S", "V", "COUNTS")
    bool hertz = false;
    double a0 = 1, norm_frequency = 0;
    std::vector<cplx> zeros, poles;
    std::vector<double> numerator, denominator;  // coefficients and fir (as written, before symmetry)
    std::string symmetry = "NONE";
    bool decimation = false;
    double input_rate = 0;
    long factor = 1, offset = 0;
    double delay = 0, correction = 0;
    double gain = 1, gain_frequency = 0;
    // Built from the station table's parameters: normalized at the
    // sensitivity's frequency when written, and given the channel's rate.
    bool derived = false;
};

struct Response {
    std::vector<Stage> stages;
    double sensitivity = 0, sensitivity_frequency = 0;
    std::string input_units, output_units;
};

// A velocity transducer (geophone, short-period seismometer) of natural
// frequency `fn` Hz, damping `h` (fraction of critical) and generator
// constant `g` V per m/s: g s^2 / (s^2 + 2 h w0 s + w0^2), M/S to V.
Stage velocity_transducer(double fn, double h, double g);

// A flat stage of `gain` from `in` to `out` units: poles and zeros without
// poles or zeros.
Stage flat_stage(double gain, const std::string& in, const std::string& out);

// An analog-to-digital converter of `gain` counts per volt: a digital stage
// of one coefficient, with the channel's rate as its decimation when known.
Stage digitizer_stage(double gain);

// The stage's filter (A0 included) and its value with the gain, at `f` Hz.
cplx filter_value(const Stage& s, double f);
cplx stage_value(const Stage& s, double f);

// The product of the stages at `f` Hz: output units per input unit.
cplx evaluate(const std::vector<Stage>& stages, double f);

// Units compared as a data centre does: case aside, COUNT as COUNTS.
bool same_units(const std::string& a, const std::string& b);

// "" when each stage has units and its input units are the output units of
// the stage before it; else what is wrong ("stage 2 takes V, stage 1 gives
// M/S").
std::string units_fault(const std::vector<Stage>& stages);

// Powers of i 2 pi f between the response's input and displacement: 0 for
// M, 1 for M/S, 2 for M/S**2; -1 for other units.
int displacement_order(const std::string& units);

// CSS calib, nanometres of displacement per count, at period `calper` s;
// 0 with `why` when the response's input is not ground motion.
double calib_at(const std::vector<Stage>& stages, double calper, std::string& why);

// The sampling rate the stages end at (their last decimation), or 0.
double output_rate(const std::vector<Stage>& stages);

// The sensitivity's frequency: `preferred` when the response there is in the
// passband (at least half its largest value below `nyquist`, 0 for none),
// else the frequency of 1, 2 or 5 times a power of ten nearest to it where
// the response is at least 90 % of that largest value.
double passband_frequency(const std::vector<Stage>& stages, double preferred, double nyquist);

// The response of `stages` for a channel of `rate` Hz (0: unknown): the
// derived stages normalized at the chosen sensitivity frequency (near
// `preferred`, or near the gain frequency of the first stage from a file
// that gives one) and given the rate, the sensitivity their product there.
Response finish(std::vector<Stage> stages, double preferred, double rate);

// The response with its derived stages normalized at `f` Hz and the
// sensitivity there.
Response normalize(std::vector<Stage> stages, double f);

// What a data centre's validator finds wrong with the response of a channel
// of `rate` Hz (0: unknown): units that do not chain from stage to stage
// and to the sensitivity, a product of stage gains more than 5 % from the
// sensitivity, poles and zeros not normalized to within 2 % of 1, poles in
// the right half-plane, a sensitivity frequency at or above the Nyquist
// frequency or outside the passband. Empty when it passes.
std::vector<std::string> faults(const Response& r, double rate);

// The stages of the first Response of a StationXML text (a whole document
// or a Response alone), renumbered from 1; false with `why` when the text
// cannot be parsed, holds no response or stage, a stage is of a kind not
// supported or lacks units. A digital stage without its decimation (a
// channel of no known rate) is taken as flat.
bool read_stages(const std::string& text, std::vector<Stage>& out, std::string& why);

// The shortest text that reads back as `v`.
std::string number_text(double v);

// Appends the response's InstrumentSensitivity and Stages to a Response node.
void write_xml(pugi::xml_node response, const Response& r);

// A channel epoch of a StationXML document with its response.
struct Channel {
    std::string net, sta, loc, chan;
    double start = 0, end = 0;  // epoch seconds
    bool open = true;
    double rate = 0;
    Response response;  // no stages when the channel has no response
    std::string xml;    // a StationXML document of this channel alone
};

// Every channel of a StationXML document; false with `why` when it cannot
// be read.
bool read_channels(const std::string& text, std::vector<Channel>& out, std::string& why);

// The channel of those codes whose epoch holds time `t`, or nullptr.
const Channel* find_channel(const std::vector<Channel>& channels, const std::string& net, const std::string& sta,
                            const std::string& loc, const std::string& chan, double t);

// The response as a SAC pole-zero file: the analog stages' poles and zeros
// in radians per second for displacement in metres, CONSTANT their A0s
// times the sensitivity. "" with `why` when the input is not ground motion.
std::string sacpz_text(const Channel& c, std::string& why);

// The response as RESP text, each stage in its blockettes, the sensitivity
// as stage 0.
std::string resp_text(const Channel& c);

}  // namespace response
