/*
 * Models an instrument's response as a chain of stages, each with a filter, a gain and units, and
 * carries that chain between StationXML, RESP and SAC pole-zero text. Chains come either from XML,
 * through the stage reader, or from the small builders, whose stages are marked `derived`.
 * `finish` completes a mixed chain: it picks a passband frequency and has `normalize` rescale the
 * derived stages and take the overall sensitivity there. Evaluation multiplies filter value and
 * gain over the stages, and the calibration, the passband search and the checks in `faults` rest
 * on it. Readers report failure by returning false and setting `why`.
 */
#include "stations/response.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string_view>

#include "timefmt/timefmt.h"

namespace response {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The cast to unsigned char is needed because `toupper` is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// FIR coefficients with their symmetry unfolded.
std::vector<double> unfolded(const Stage& s) {
    // With coefficients 1 2 3, NONE gives 1 2 3, ODD gives 1 2 3 2 1 and EVEN gives 1 2 3 3 2 1.
    // Stages keep the folded list; only evaluation and the RESP text unfold it.
    std::vector<double> c = s.numerator;
    if (s.filter != Filter::fir || s.symmetry == "NONE") return c;
    // ODD repeats all but the middle coefficient, EVEN all of them, reversed.
    const size_t mirrored = s.numerator.size() - (s.symmetry == "ODD" && !s.numerator.empty() ? 1 : 0);
    // Counts down with the test before the decrement, so that the unsigned index ends cleanly at 0
    // and an empty list adds nothing.
    for (size_t i = mirrored; i-- > 0;) c.push_back(s.numerator[i]);
    return c;
}

// Sum of c_k e^{-i w k}.
cplx polynomial(const std::vector<double>& c, double w) {
    // `w` is in radians per sample, so coefficient k is delayed by k samples and turned by -w k.
    // An empty list sums to 0, which is why `filter_value` treats empty lists apart.
    cplx v = 0;
    for (size_t k = 0; k < c.size(); ++k) v += c[k] * std::polar(1.0, -w * static_cast<double>(k));
    return v;
}

// The poles and zeros without A0 at `f` Hz.
cplx bare_pz(const Stage& s, double f) {
    // Roots given in hertz are compared with i f, the others with i 2 pi f; mixing the two would
    // shift each corner by a factor of 2 pi. With no roots the product is 1.
    const cplx x(0, s.hertz ? f : kTwoPi * f);
    cplx v = 1;
    for (const cplx& z : s.zeros) v *= x - z;
    for (const cplx& p : s.poles) v /= x - p;
    return v;
}

// The filters play no part here, so the product equals the sensitivity only when the gains hold at
// the sensitivity's frequency and each filter is about 1 there.
double product_of_gains(const std::vector<Stage>& stages) {
    double g = 1;
    for (const Stage& s : stages) g *= s.gain;
    return g;
}

// The largest |H| below `top` Hz on a grid of 40 frequencies a decade.
double largest(const std::vector<Stage>& stages, double top) {
    // Stays 0 when `top` is not above the grid's start of 0.0001 Hz.
    double best = 0;
    // Steps the exponent, not the frequency: 1/40 of a decade is 0.025. Up to 10000 Hz that is
    // about 320 evaluations of the whole chain, long FIR filters included.
    for (double e = -4; std::pow(10.0, e) < top; e += 0.025)
        best = std::max(best, std::abs(evaluate(stages, std::pow(10.0, e))));
    return best;
}

// The upper end of the frequencies worth searching: the given Nyquist frequency, else half the
// rate that leaves the last decimating stage, else 10000 Hz for a purely analog chain.
double top_of(const std::vector<Stage>& stages, double nyquist) {
    if (nyquist > 0) return nyquist;
    const double out = output_rate(stages);
    return out > 0 ? out / 2 : 1e4;
}

// Local names, whatever prefix a document gives its elements.
std::string_view local(pugi::xml_node n) {
    // The view points into the document's own memory, so it must not outlive the document. A name
    // such as "fsx:Stage" gives "Stage".
    std::string_view name = n.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match. A miss gives a null node, on which
// pugixml's calls are harmless and yield empty text, so lookups can be nested without a test at
// each level.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
    for (pugi::xml_node c : n.children())
        if (local(c) == name) return c;
    return {};
}

// Keeps document order, which the stages, poles and coefficients depend on: their number
// attributes are not read.
std::vector<pugi::xml_node> children(pugi::xml_node n, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c : n.children())
        if (local(c) == name) out.push_back(c);
    return out;
}

// Depth first, in document order. `n` itself is not tested, so a caller whose root may be the
// element sought has to look at it first, as `read_stages` does.
pugi::xml_node find_first(pugi::xml_node n, std::string_view name) {
    for (pugi::xml_node c : n.children()) {
        if (c.type() != pugi::node_element) continue;
        if (local(c) == name) return c;
        if (pugi::xml_node f = find_first(c, name)) return f;
    }
    return {};
}

// True only when the whole text, blanks at the ends aside, is one finite number; "1.5 Hz", "nan"
// and a missing element give false. Blank text leaves `v` as it was, which lets callers preset a
// default, but other rejected text may have changed it.
bool number_of(pugi::xml_node n, double& v) {
    std::string t = n.text().get();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t b = 0;
    while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    // `strtod` reads nothing from blank text yet leaves its end pointer at the start, so the blank
    // case is settled before it.
    if (b == t.size()) return false;
    char* end = nullptr;
    v = std::strtod(t.c_str() + b, &end);
    // Text left over after the number fails the first test, an overflow to infinity the second.
    return end == t.c_str() + t.size() && std::isfinite(v);
}

// A missing element or name gives "", which `read_stage` reports for a stage with a filter and
// accepts for a gain alone.
std::string units_of(pugi::xml_node filter, const char* which) {
    std::string s = child(child(filter, which), "Name").text().get();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// One Stage element; false with `why`. A stage with a gain alone is taken,
// without units, when `gain_alone` allows it.
bool read_stage(pugi::xml_node st, int number, bool gain_alone, Stage& s, std::string& why) {
    // `number` serves the messages only; it is the stage's place in the document, counted from 1.
    const std::string at = "stage " + std::to_string(number);
    pugi::xml_node f;
    // The assignments inside the conditions are meant: the first filter element found decides the
    // kind and stays in `f` for the units below. When none is found `f` ends up null.
    if ((f = child(st, "PolesZeros"))) {
        s.filter = Filter::poles_zeros;
        const std::string type = child(f, "PzTransferFunctionType").text().get();
        // The unit of the poles and zeros is kept as a flag and the values are stored unconverted,
        // so that they are written back as they were read.
        if (type == "LAPLACE (HERTZ)") s.hertz = true;
        else if (type != "LAPLACE (RADIANS/SECOND)") {
            why = at + ": poles and zeros of type \"" + type + "\" are not supported";
            return false;
        }
        // `ok` gathers the faults of the whole element. After the first one nothing more is parsed
        // and zeros are stored as fillers, which does not matter because the stage is then
        // refused.
        bool ok = number_of(child(f, "NormalizationFactor"), s.a0) &&
                  number_of(child(f, "NormalizationFrequency"), s.norm_frequency);
        for (const char* kind : {"Zero", "Pole"})
            for (pugi::xml_node z : children(f, kind)) {
                double re = 0, im = 0;
                ok = ok && number_of(child(z, "Real"), re) && number_of(child(z, "Imaginary"), im);
                (kind[0] == 'Z' ? s.zeros : s.poles).emplace_back(re, im);
            }
        if (!ok) {
            why = at + ": its poles and zeros are not numbers";
            return false;
        }
    } else if ((f = child(st, "Coefficients"))) {
        s.filter = Filter::coefficients;
        // Evaluation treats coefficients as powers of a one-sample delay, which has a meaning only
        // for digital filters.
        if (std::string(child(f, "CfTransferFunctionType").text().get()) != "DIGITAL") {
            why = at + ": analog coefficients are not supported";
            return false;
        }
        for (const char* kind : {"Numerator", "Denominator"})
            for (pugi::xml_node c : children(f, kind)) {
                double v = 0;
                if (!number_of(c, v)) {
                    why = at + ": a coefficient is not a number";
                    return false;
                }
                (kind[0] == 'N' ? s.numerator : s.denominator).push_back(v);
            }
    } else if ((f = child(st, "FIR"))) {
        s.filter = Filter::fir;
        s.symmetry = child(f, "Symmetry").text().get();
        // `unfolded` takes whatever is neither NONE nor ODD as EVEN, so other words have to be
        // stopped here.
        if (s.symmetry != "NONE" && s.symmetry != "ODD" && s.symmetry != "EVEN") {
            why = at + ": FIR symmetry \"" + s.symmetry + "\" is not NONE, ODD or EVEN";
            return false;
        }
        for (pugi::xml_node c : children(f, "NumeratorCoefficient")) {
            double v = 0;
            if (!number_of(c, v)) {
                why = at + ": a coefficient is not a number";
                return false;
            }
            s.numerator.push_back(v);
        }
    } else {
        // These kinds are named in their own message before the gain-alone case, since otherwise
        // such a stage would pass as a plain gain and its response would be lost.
        for (const char* kind : {"ResponseList", "Polynomial"})
            if (child(st, kind)) {
                why = at + ": a " + kind + " stage is not supported";
                return false;
            }
        if (!gain_alone) {
            why = at + " has a gain alone, without input and output units";
            return false;
        }
    }
    // For a gain alone `f` is null, both units become "" and the test below lets them pass;
    // `read_channels` may fill them in afterwards.
    s.input_units = units_of(f, "InputUnits");
    s.output_units = units_of(f, "OutputUnits");
    if (f && (s.input_units.empty() || s.output_units.empty())) {
        why = at + " has no " + (s.input_units.empty() ? "input" : "output") + " units";
        return false;
    }
    // Optional as a whole, but once present all five values are required. The rate must be above 0
    // and the factor at least 1, as both are divisors later: in `filter_value` and in
    // `output_rate`.
    if (pugi::xml_node d = child(st, "Decimation")) {
        s.decimation = true;
        double factor = 1, offset = 0;
        if (!number_of(child(d, "InputSampleRate"), s.input_rate) || !number_of(child(d, "Factor"), factor) ||
            !number_of(child(d, "Offset"), offset) || !number_of(child(d, "Delay"), s.delay) ||
            !number_of(child(d, "Correction"), s.correction) || !(s.input_rate > 0) || !(factor >= 1)) {
            why = at + ": its decimation is incomplete";
            return false;
        }
        s.factor = static_cast<long>(factor);
        s.offset = static_cast<long>(offset);
    }
    // Required of each stage, whatever its filter: evaluation multiplies by the gain, and `finish`
    // may take its reference frequency from here.
    pugi::xml_node g = child(st, "StageGain");
    if (!number_of(child(g, "Value"), s.gain) || !number_of(child(g, "Frequency"), s.gain_frequency)) {
        why = at + " has no stage gain";
        return false;
    }
    return true;
}

// A copy of `n` without its children named `skip`.
void copy_without(pugi::xml_node to, pugi::xml_node n, std::string_view skip) {
    // Keeps the name with its prefix and all attributes, so that namespace declarations on the
    // root still cover the copied children. Children that stay are copied with everything below
    // them.
    pugi::xml_node c = to.append_child(n.name());
    for (pugi::xml_attribute a : n.attributes()) c.append_attribute(a.name()) = a.value();
    for (pugi::xml_node k : n.children())
        if (local(k) != skip) c.append_copy(k);
}

// The document with channel `ch` of station `sta` of network `net` alone.
std::string alone(const pugi::xml_document& doc, pugi::xml_node net, pugi::xml_node sta, pugi::xml_node ch) {
    pugi::xml_document one;
    for (pugi::xml_node n : doc.children())
        if (n.type() == pugi::node_declaration) one.append_copy(n);
    // The order matters: each step appends its node behind the children already copied, so
    // `last_child` in the next step finds the network, and then the station, that was just added.
    copy_without(one, doc.document_element(), "Network");
    copy_without(one.document_element(), net, "Station");
    copy_without(one.document_element().last_child(), sta, "Channel");
    one.document_element().last_child().last_child().append_copy(ch);
    std::ostringstream out;
    one.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// pugixml's `load_buffer` works on its own copy, so `text` need not outlive the document.
bool parse(const std::string& text, pugi::xml_document& doc, std::string& why) {
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) why = std::string("not XML: ") + parsed.description() + " at byte " + std::to_string(parsed.offset);
    return static_cast<bool>(parsed);
}

// Stops at the first bad stage, leaving the ones before it in `out`. A response without stages
// gives true and an empty list; `read_stages` refuses that, `read_channels` accepts it.
bool stages_of(pugi::xml_node resp, bool gain_alone, std::vector<Stage>& out, std::string& why) {
    out.clear();
    for (pugi::xml_node st : children(resp, "Stage")) {
        Stage s;
        if (!read_stage(st, static_cast<int>(out.size()) + 1, gain_alone, s, why)) return false;
        out.push_back(std::move(s));
    }
    return true;
}

// Appends at the end, so the order of the calls is the order of the elements in the XML.
void value(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

// StationXML wraps a unit's name in an element of its own: InputUnits holding Name.
void units(pugi::xml_node parent, const char* which, const std::string& name) {
    value(parent.append_child(which), "Name", name);
}

// Seven significant digits and a sign, so that columns line up: 1500 becomes +1.500000E+03.
std::string e(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%+.6E", v);
    return buf;
}

// Pads the field to 12 characters and the label with its colon to 39, so that values start after
// 51 characters.
std::string line(const std::string& field, const std::string& label, const std::string& v) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%-12s%-39s%s\n", field.c_str(), (label + ":").c_str(), v.c_str());
    return buf;
}

// Numbered rows of a RESP blockette's list: "FIELD    i v v ...".
std::string numbered(const char* field, const std::vector<std::vector<double>>& rows) {
    // Rows count from 0. Each inner list is one row, its values already in the order of the fields
    // that `field` names.
    std::string t;
    for (size_t j = 0; j < rows.size(); ++j) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s  %3zu", field, j);
        t += buf;
        for (double v : rows[j]) t += " " + e(v);
        t += "\n";
    }
    return t;
}

// Day of year instead of month and day: 2024-03-05T12:34:56 has the day number 2024065 and becomes
// 2024,065,12:34:56. The `substr` takes the eight characters after the T and so drops a fraction
// of a second.
std::string resp_time(double t) {
    const std::string iso = iso_text(t);  // YYYY-MM-DDThh:mm:ss...
    const int32_t jd = jdate_of(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d,%03d,%s", jd / 1000, jd % 1000, iso.substr(11, 8).c_str());
    return buf;
}

// The unit keeps its own spelling and only the lookup ignores case: "m/s" gives "m/s - Velocity in
// Meters Per Second". A unit not in the list stands alone, without the dash.
std::string unit_line(const std::string& u) {
    const std::string up = upper(u);
    const char* what = up == "M" ? "Displacement in Meters" : up == "M/S" ? "Velocity in Meters Per Second"
                     : up == "M/S**2" ? "Acceleration in Meters Per Second Per Second"
                     : up == "V" ? "Volts" : same_units(up, "COUNTS") ? "Digital Counts" : "";
    return u + (*what ? std::string(" - ") + what : std::string());
}

}  // namespace

// Poles are the roots of s^2 + 2 h w0 s + w0^2, with w0 = 2 pi fn. Together with two zeros at the
// origin they give a response that falls as f squared below `fn` and levels off above it, where
// `g` applies.
Stage velocity_transducer(double fn, double h, double g) {
    Stage s;
    s.input_units = "M/S";
    s.output_units = "V";
    const double w0 = kTwoPi * fn;
    // Two zeros at the origin, not one complex number: each element of the list becomes a root.
    s.zeros = {0.0, 0.0};
    // Below critical damping the poles are a conjugate pair. With fn = 1 and h = 0.7, w0 is 6.283
    // and they lie at -4.398 +- 4.487i.
    if (h < 1) {
        const double im = w0 * std::sqrt(1 - h * h);
        s.poles = {cplx(-h * w0, im), cplx(-h * w0, -im)};
    } else {
        // At h = 1 `d` is 0 and both poles fall on -w0; above that they part along the real axis
        // and, as d is less than h w0, stay negative.
        const double d = w0 * std::sqrt(h * h - 1);
        s.poles = {cplx(-h * w0 + d, 0), cplx(-h * w0 - d, 0)};
    }
    s.gain = g;
    s.derived = true;
    return s;
}

// Scales and changes units without any frequency dependence of its own.
Stage flat_stage(double gain, const std::string& in, const std::string& out) {
    Stage s;
    s.input_units = in;
    s.output_units = out;
    s.gain = gain;
    s.derived = true;
    return s;
}

// The single coefficient 1 makes the filter 1 at all frequencies, so the stage's response is
// `gain` alone. Its sample rate is unknown here and is filled in by `finish`.
Stage digitizer_stage(double gain) {
    Stage s;
    s.filter = Filter::coefficients;
    s.input_units = "V";
    s.output_units = "COUNTS";
    s.numerator = {1.0};
    s.gain = gain;
    s.derived = true;
    return s;
}

// The filter without the stage's gain. For poles and zeros it includes A0 and should be about 1 in
// size at the normalization frequency, which `faults` checks.
cplx filter_value(const Stage& s, double f) {
    if (s.filter == Filter::poles_zeros) return s.a0 * bare_pz(s, f);
    // Without a rate hertz cannot be turned into radians per sample, so the filter counts as 1.
    // This also covers digital stages that have no decimation.
    if (!(s.input_rate > 0)) return 1;
    // At 25 Hz and 100 samples a second w is pi/2; the coefficients 0.5 0.5 then give 0.5 - 0.5i,
    // of size 0.707.
    const double w = kTwoPi * f / s.input_rate;
    const cplx num = s.numerator.empty() ? cplx(1) : polynomial(unfolded(s), w);
    return s.denominator.empty() ? num : num / polynomial(s.denominator, w);
}

cplx stage_value(const Stage& s, double f) { return filter_value(s, f) * s.gain; }

// Output units per input unit of the whole chain, phase included. An empty chain gives 1, so
// callers that need a real response have to test for stages themselves.
cplx evaluate(const std::vector<Stage>& stages, double f) {
    cplx v = 1;
    for (const Stage& s : stages) v *= stage_value(s, f);
    return v;
}

// Ignores case and takes COUNT for COUNTS, so that files which differ only in this can be joined.
bool same_units(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& u) {
        std::string s = upper(u);
        return s == "COUNT" ? std::string("COUNTS") : s;
    };
    return norm(a) == norm(b);
}

// Reports the first fault only and "" when the chain fits together: each stage has both units and
// takes what the one before it gives. The empty-name test comes first, so that the comparison
// always has two names.
std::string units_fault(const std::vector<Stage>& stages) {
    for (size_t i = 0; i < stages.size(); ++i) {
        const std::string n = "stage " + std::to_string(i + 1);
        if (stages[i].input_units.empty() || stages[i].output_units.empty()) return n + " has no units";
        if (i > 0 && !same_units(stages[i].input_units, stages[i - 1].output_units))
            return n + " takes " + stages[i].input_units + ", stage " + std::to_string(i) + " gives " +
                   stages[i - 1].output_units;
    }
    return "";
}

// How many times ground displacement is differentiated to give these units; -1 means they are not
// ground motion. `calib_at` uses it as a power of 2 pi f, `sacpz_text` as a number of zeros.
int displacement_order(const std::string& units) {
    const std::string u = upper(units);
    return u == "M" ? 0 : u == "M/S" ? 1 : u == "M/S**2" || u == "M/S/S" ? 2 : -1;
}

// Returns nanometres of ground displacement per output unit at the period `calper`, which must be
// above 0. A result of 0 means failure, with the reason in `why`.
double calib_at(const std::vector<Stage>& stages, double calper, std::string& why) {
    const int order = stages.empty() ? -1 : displacement_order(stages.front().input_units);
    if (order < 0) {
        why = "the response's input units " + (stages.empty() ? std::string("(none)") : stages.front().input_units) +
              " are not ground motion (M, M/S or M/S**2)";
        return 0;
    }
    const double f = 1.0 / calper;
    // A sine of 1 m at f Hz has a velocity of 2 pi f m/s, and each further derivative brings the
    // same factor. With M/S input, f = 1 and a response of 1e9, a metre gives 6.283e9 and the
    // result is 0.159.
    const double per_metre = std::abs(evaluate(stages, f)) * std::pow(kTwoPi * f, order);
    // Written as a negation so that a NaN is caught along with 0.
    if (!(per_metre > 0)) {
        why = "the response is 0 at the period calper";
        return 0;
    }
    return 1e9 / per_metre;
}

// Later stages overwrite earlier ones, so the last stage with a decimation decides: an input rate
// of 200 and a factor of 2 give 100. Returns 0 when no stage has one.
double output_rate(const std::vector<Stage>& stages) {
    double rate = 0;
    for (const Stage& s : stages)
        if (s.decimation) rate = s.input_rate / static_cast<double>(s.factor);
    return rate;
}

// Keeps `preferred`, which must be above 0, if it lies below the top and the response there is at
// least half the largest value.
double passband_frequency(const std::vector<Stage>& stages, double preferred, double nyquist) {
    const double top = top_of(stages, nyquist);
    const double best = largest(stages, top);
    if (preferred < top && std::abs(evaluate(stages, preferred)) >= 0.5 * best) return preferred;
    // Otherwise tries the round frequencies 1, 2 and 5 times powers of ten, and takes the one
    // nearest to `preferred` by ratio, hence the logarithm. The limit is stricter here, 0.9 of the
    // largest value, so that the choice lands well inside the passband.
    double chosen = 0, distance = HUGE_VAL;
    for (int k = -4; k <= 5; ++k)
        for (double m : {1.0, 2.0, 5.0}) {
            const double f = m * std::pow(10.0, k);
            if (f >= top || std::abs(evaluate(stages, f)) < 0.9 * best) continue;
            const double d = std::abs(std::log(f / preferred));
            if (d < distance) {
                distance = d;
                chosen = f;
            }
        }
    // No round frequency may qualify, for instance with a very narrow passband; `preferred` is
    // then returned although it failed the first test.
    return chosen > 0 ? chosen : preferred;
}

Response finish(std::vector<Stage> stages, double preferred, double rate) {
    // Derived digital stages are made before the sample rate is known. They must get it before the
    // passband search, which evaluates them. With a rate of 0 they are left as they are and count
    // as 1.
    for (Stage& s : stages)
        if (s.derived && s.filter != Filter::poles_zeros && rate > 0) {
            s.decimation = true;
            s.input_rate = rate;
        }
    // Stages from files keep their gains, so the sensitivity is taken at
    // their frequency, where the product of the gains is the sensitivity.
    for (const Stage& s : stages)
        if (!s.derived && s.gain_frequency > 0) {
            preferred = s.gain_frequency;
            break;
        }
    // The search may still move away from the frequency taken from a file, when the joined chain
    // is too weak there.
    const double f = passband_frequency(stages, preferred, rate > 0 ? rate / 2 : 0);
    return normalize(std::move(stages), f);
}

// Stages from files are left untouched. A derived stage is restated so that its filter has size 1
// at `f` and its gain is the true gain there.
Response normalize(std::vector<Stage> stages, double f) {
    for (Stage& s : stages) {
        if (!s.derived) continue;
        if (s.filter == Filter::poles_zeros) {
            const double a0 = 1.0 / std::abs(bare_pz(s, f));
            // A0 times gain stays the same, so the stage's response does not change, only its
            // split. If the bare filter is 0.8 at `f`, A0 goes from 1 to 1.25 and a gain of 100
            // becomes 80. The old A0 is needed here, so it is replaced only afterwards.
            s.gain = s.a0 * s.gain / a0;
            s.a0 = a0;
            s.norm_frequency = f;
        }
        s.gain_frequency = f;
    }
    Response r;
    // Taken from the full evaluation after the rescaling, as a size without sign or phase.
    r.sensitivity = std::abs(evaluate(stages, f));
    r.sensitivity_frequency = f;
    // `front` and `back` are undefined on an empty list; the units then stay as `Response` sets
    // them.
    if (!stages.empty()) {
        r.input_units = stages.front().input_units;
        r.output_units = stages.back().output_units;
    }
    r.stages = std::move(stages);
    return r;
}

// Collects all the faults it finds instead of stopping at the first; an empty list means that each
// check passed. `rate` is the channel's sample rate, or 0 to go by the stages.
std::vector<std::string> faults(const Response& r, double rate) {
    std::vector<std::string> out;
    // The checks below use the first and the last stage, so an empty chain has to end here.
    if (r.stages.empty()) return {"the response has no stages"};
    if (std::string u = units_fault(r.stages); !u.empty()) out.push_back(u);
    if (!same_units(r.input_units, r.stages.front().input_units))
        out.push_back("the sensitivity takes " + r.input_units + ", stage 1 " + r.stages.front().input_units);
    if (!same_units(r.output_units, r.stages.back().output_units))
        out.push_back("the sensitivity gives " + r.output_units + ", the last stage " + r.stages.back().output_units);
    const double product = product_of_gains(r.stages);
    // Here and below the comparison is negated so that a NaN counts as a fault. For a sensitivity
    // of 1000 the product may lie from 950 to 1050.
    if (!(std::abs(product - r.sensitivity) <= 0.05 * std::abs(r.sensitivity)))
        out.push_back("the stage gains multiply to " + number_text(product) + ", not within 5 % of the sensitivity " +
                      number_text(r.sensitivity));
    for (size_t i = 0; i < r.stages.size(); ++i) {
        const Stage& s = r.stages[i];
        const std::string n = "stage " + std::to_string(i + 1);
        if (s.filter != Filter::poles_zeros) continue;
        // Only poles and zeros carry a normalization, and the filter value includes A0, so a wrong
        // A0 or a wrong unit of the roots shows up here.
        const double at = std::abs(filter_value(s, s.norm_frequency));
        if (!(std::abs(at - 1) <= 0.02))
            out.push_back(n + ": its poles and zeros are " + number_text(at) + " at the normalization frequency " +
                          number_text(s.norm_frequency) + " Hz, not within 2 % of 1");
        for (const cplx& p : s.poles)
            if (p.real() > 0) out.push_back(n + ": pole " + number_text(p.real()) + (p.imag() < 0 ? "" : "+") +
                                            number_text(p.imag()) + "i lies in the right half-plane");
    }
    // Ends up 0 when neither the argument nor a decimation gives a rate. The Nyquist test is then
    // skipped and the passband test searches up to 10000 Hz.
    const double nyquist = rate > 0 ? rate / 2 : output_rate(r.stages) / 2;
    const double f = r.sensitivity_frequency;
    if (nyquist > 0 && !(f < nyquist))
        out.push_back("the sensitivity's frequency " + number_text(f) + " Hz is not below the Nyquist frequency " +
                      number_text(nyquist) + " Hz");
    else if (std::abs(evaluate(r.stages, f)) < 0.5 * largest(r.stages, top_of(r.stages, nyquist)))
        out.push_back("the sensitivity's frequency " + number_text(f) +
                      " Hz is outside the passband, where the response is at least half its largest value");
    return out;
}

// The shortest decimal text that reads back as the same double: 0.1 stays 0.1. `to_chars` also
// ignores the locale, so the decimal sign is always a point, as XML needs.
std::string number_text(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// Takes a document whose root is a Response as well as one that has it deeper down, and uses only
// the first. Stages with a gain alone are refused because nothing here could supply their units.
bool read_stages(const std::string& text, std::vector<Stage>& out, std::string& why) {
    pugi::xml_document doc;
    if (!parse(text, doc, why)) return false;
    pugi::xml_node resp = local(doc.document_element()) == "Response" ? doc.document_element()
                                                                       : find_first(doc.document_element(), "Response");
    if (!resp) {
        why = "holds no Response";
        return false;
    }
    if (!stages_of(resp, false, out, why)) return false;
    if (out.empty()) {
        why = "its Response has no stages";
        return false;
    }
    return true;
}

// Appends to `response`. The elements follow the fixed order of the StationXML schema: sensitivity
// first, then for each stage its filter, decimation and gain.
void write_xml(pugi::xml_node response, const Response& r) {
    pugi::xml_node sens = response.append_child("InstrumentSensitivity");
    value(sens, "Value", number_text(r.sensitivity));
    value(sens, "Frequency", number_text(r.sensitivity_frequency));
    units(sens, "InputUnits", r.input_units);
    units(sens, "OutputUnits", r.output_units);
    for (size_t i = 0; i < r.stages.size(); ++i) {
        const Stage& s = r.stages[i];
        pugi::xml_node st = response.append_child("Stage");
        // Stages are numbered from 1, but poles, zeros and coefficients from 0.
        st.append_attribute("number") = static_cast<unsigned>(i + 1);
        const char* kind = s.filter == Filter::poles_zeros ? "PolesZeros" : s.filter == Filter::fir ? "FIR" : "Coefficients";
        pugi::xml_node f = st.append_child(kind);
        units(f, "InputUnits", s.input_units);
        units(f, "OutputUnits", s.output_units);
        if (s.filter == Filter::poles_zeros) {
            value(f, "PzTransferFunctionType", s.hertz ? "LAPLACE (HERTZ)" : "LAPLACE (RADIANS/SECOND)");
            value(f, "NormalizationFactor", number_text(s.a0));
            value(f, "NormalizationFrequency", number_text(s.norm_frequency));
            for (const char* k : {"Zero", "Pole"}) {
                const std::vector<cplx>& list = k[0] == 'Z' ? s.zeros : s.poles;
                for (size_t j = 0; j < list.size(); ++j) {
                    pugi::xml_node z = f.append_child(k);
                    z.append_attribute("number") = static_cast<unsigned>(j);
                    value(z, "Real", number_text(list[j].real()));
                    value(z, "Imaginary", number_text(list[j].imag()));
                }
            }
        } else if (s.filter == Filter::coefficients) {
            value(f, "CfTransferFunctionType", "DIGITAL");
            for (double c : s.numerator) value(f, "Numerator", number_text(c));
            for (double c : s.denominator) value(f, "Denominator", number_text(c));
        } else {
            // The coefficients go out folded, as they are stored, along with their symmetry;
            // unfolding them here would make a reader mirror them twice.
            value(f, "Symmetry", s.symmetry);
            for (size_t j = 0; j < s.numerator.size(); ++j) {
                pugi::xml_node c = f.append_child("NumeratorCoefficient");
                c.append_attribute("i") = static_cast<unsigned>(j);
                c.text().set(number_text(s.numerator[j]).c_str());
            }
        }
        if (s.decimation) {
            pugi::xml_node d = st.append_child("Decimation");
            value(d, "InputSampleRate", number_text(s.input_rate));
            value(d, "Factor", std::to_string(s.factor));
            value(d, "Offset", std::to_string(s.offset));
            value(d, "Delay", number_text(s.delay));
            value(d, "Correction", number_text(s.correction));
        }
        pugi::xml_node g = st.append_child("StageGain");
        value(g, "Value", number_text(s.gain));
        value(g, "Frequency", number_text(s.gain_frequency));
    }
}

// Appends to `out` without clearing it. On a fault it returns false with the channel's name before
// the reason, and the channels read up to then remain in `out`.
bool read_channels(const std::string& text, std::vector<Channel>& out, std::string& why) {
    pugi::xml_document doc;
    if (!parse(text, doc, why)) return false;
    // Drops a closing Z before parsing. A missing attribute reads as "" and gives false, which is
    // a fault for the start but means a channel still open for the end.
    auto date = [](pugi::xml_node n, const char* name, double& t) {
        std::string s = n.attribute(name).value();
        if (s.ends_with("Z")) s.pop_back();
        return !s.empty() && parse_iso_time(s, t);
    };
    for (pugi::xml_node net : children(doc.document_element(), "Network"))
        for (pugi::xml_node sta : children(net, "Station"))
            for (pugi::xml_node ch : children(sta, "Channel")) {
                Channel c;
                c.net = net.attribute("code").value();
                c.sta = sta.attribute("code").value();
                c.loc = ch.attribute("locationCode").value();
                c.chan = ch.attribute("code").value();
                const std::string name = c.net + "." + c.sta + "." + c.loc + "." + c.chan;
                if (!date(ch, "startDate", c.start)) {
                    why = name + ": no startDate";
                    return false;
                }
                c.open = !date(ch, "endDate", c.end);
                // The results of this and of the two sensitivity reads are ignored on purpose: the
                // elements may be absent, and the fields then keep their initial values.
                number_of(child(ch, "SampleRate"), c.rate);
                if (pugi::xml_node resp = child(ch, "Response")) {
                    // Gains alone are allowed here, because the sensitivity read next can supply
                    // the units. The order matters: that step needs both the stages and the
                    // sensitivity's units.
                    if (!stages_of(resp, true, c.response.stages, why)) {
                        why = name + ": " + why;
                        return false;
                    }
                    pugi::xml_node s = child(resp, "InstrumentSensitivity");
                    number_of(child(s, "Value"), c.response.sensitivity);
                    number_of(child(s, "Frequency"), c.response.sensitivity_frequency);
                    c.response.input_units = units_of(s, "InputUnits");
                    c.response.output_units = units_of(s, "OutputUnits");
                    // A single gain without units (as older documents have
                    // it) goes from the sensitivity's input to its output.
                    if (c.response.stages.size() == 1 && c.response.stages[0].input_units.empty()) {
                        c.response.stages[0].input_units = c.response.input_units;
                        c.response.stages[0].output_units = c.response.output_units;
                    }
                }
                // Each channel carries a document of its own, with the attributes and other
                // children of its network and station, so it can be stored or passed on alone.
                c.xml = alone(doc, net, sta, ch);
                out.push_back(std::move(c));
            }
    return true;
}

// The start belongs to the epoch and the end does not, so at the instant where one epoch ends and
// the next begins the later one is found. If epochs overlap the first in the list wins. The
// pointer goes into `channels` and is valid only while that vector is unchanged; no match gives
// null.
const Channel* find_channel(const std::vector<Channel>& channels, const std::string& net, const std::string& sta,
                            const std::string& loc, const std::string& chan, double t) {
    for (const Channel& c : channels)
        if (c.net == net && c.sta == sta && c.loc == loc && c.chan == chan && t >= c.start && (c.open || t < c.end))
            return &c;
    return nullptr;
}

// Returns "" with `why` when the first stage does not take ground motion. Only pole-zero stages
// add roots; digital filters are left out, and their gains enter through the sensitivity.
std::string sacpz_text(const Channel& c, std::string& why) {
    const Response& r = c.response;
    const int order = r.stages.empty() ? -1 : displacement_order(r.stages.front().input_units);
    if (order < 0) {
        why = "the input units " + r.input_units + " are not ground motion";
        return "";
    }
    // SAC expects displacement as input. Each derivative is a factor of i w, that is a zero at the
    // origin, so M/S starts with one extra zero and M/S**2 with two.
    std::vector<cplx> zeros(static_cast<size_t>(order), 0.0), poles;
    double a0 = 1;
    for (const Stage& s : r.stages) {
        if (s.filter != Filter::poles_zeros) continue;
        // SAC's roots are in radians per second, so those in hertz are multiplied by 2 pi.
        const double k = s.hertz ? kTwoPi : 1;
        for (const cplx& z : s.zeros) zeros.push_back(z * k);
        for (const cplx& p : s.poles) poles.push_back(p * k);
        // Scaling the roots changes the size of the product, and A0 makes up for it by 2 pi to the
        // power of poles minus zeros. For one pole and no zeros, a/(i f - p) equals 2 pi a/(i w -
        // 2 pi p), so A0 grows by 2 pi. The zeros added for displacement are not counted, as they
        // are a real change of input.
        a0 *= s.a0 * std::pow(k, static_cast<double>(s.poles.size()) - static_cast<double>(s.zeros.size()));
    }
    char buf[128];
    std::string t;
    auto head = [&](const char* label, const std::string& v) {
        std::snprintf(buf, sizeof buf, "* %-18s: %s\n", label, v.c_str());
        t += buf;
    };
    t += "* **********************************\n";
    head("NETWORK   (KNETWK)", c.net);
    head("STATION    (KSTNM)", c.sta);
    head("LOCATION   (KHOLE)", c.loc.empty() ? "  " : c.loc);
    head("CHANNEL   (KCMPNM)", c.chan);
    head("START", iso_text(c.start));
    head("END", c.open ? "" : iso_text(c.end));
    // Always M, because the zeros added above have turned the input into displacement; the
    // sensitivity line still names the original unit.
    head("INPUT UNIT", "M");
    head("OUTPUT UNIT", r.output_units);
    head("SAMPLE RATE", number_text(c.rate));
    head("SENSITIVITY", number_text(r.sensitivity) + " (" + r.input_units + " at " +
                            number_text(r.sensitivity_frequency) + " Hz)");
    head("A0", number_text(a0));
    t += "* **********************************\n";
    auto list = [&](const char* name, const std::vector<cplx>& v) {
        t += std::string(name) + "\t" + std::to_string(v.size()) + "\n";
        for (const cplx& x : v) {
            std::snprintf(buf, sizeof buf, "\t%+.10e\t%+.10e\n", x.real(), x.imag());
            t += buf;
        }
    };
    list("ZEROS", zeros);
    list("POLES", poles);
    // The constant joins the A0 of all pole-zero stages with the overall sensitivity, so a user of
    // the file needs no stage gains.
    std::snprintf(buf, sizeof buf, "CONSTANT\t%+.10e\n", a0 * r.sensitivity);
    t += buf;
    return t;
}

std::string resp_text(const Channel& c) {
    std::string t;
    t += "#\n#  RESP of " + c.net + "." + c.sta + "." + c.loc + "." + c.chan + "\n#\n";
    t += line("B050F03", "Station", c.sta);
    t += line("B050F16", "Network", c.net);
    t += line("B052F03", "Location", c.loc.empty() ? "??" : c.loc);
    t += line("B052F04", "Channel", c.chan);
    t += line("B052F22", "Start date", resp_time(c.start));
    t += line("B052F23", "End date", c.open ? "No Ending Time" : resp_time(c.end));
    // Writes the gain block both for the stages and, as stage 0, for the sensitivity of the whole
    // channel, which is how RESP marks it.
    auto gain = [&](int n, double g, double f) {
        t += "#\n";
        t += line("B058F03", "Stage sequence number", std::to_string(n));
        t += line("B058F04", "Sensitivity", e(g));
        t += line("B058F05", "Frequency of sensitivity", e(f));
        t += line("B058F06", "Number of calibrations", "0");
    };
    for (size_t i = 0; i < c.response.stages.size(); ++i) {
        const Stage& s = c.response.stages[i];
        const std::string n = std::to_string(i + 1);
        t += "#\n";
        if (s.filter == Filter::poles_zeros) {
            t += line("B053F03", "Transfer function type",
                      s.hertz ? "B [Analog (Hz)]" : "A [Laplace Transform (Rad/sec)]");
            t += line("B053F04", "Stage sequence number", n);
            t += line("B053F05", "Response in units lookup", unit_line(s.input_units));
            t += line("B053F06", "Response out units lookup", unit_line(s.output_units));
            t += line("B053F07", "A0 normalization factor", e(s.a0));
            t += line("B053F08", "Normalization frequency", e(s.norm_frequency));
            t += line("B053F09", "Number of zeroes", std::to_string(s.zeros.size()));
            t += line("B053F14", "Number of poles", std::to_string(s.poles.size()));
            for (const char* k : {"zeroes", "poles"}) {
                const bool z = k[0] == 'z';
                const std::vector<cplx>& v = z ? s.zeros : s.poles;
                if (v.empty()) continue;
                t += std::string("#              Complex ") + k + ":\n";
                t += "#              i  real          imag          real_error    imag_error\n";
                std::vector<std::vector<double>> values;
                // The two last values of a row are the errors of the real and imaginary parts,
                // written as 0.
                for (const cplx& x : v) values.push_back({x.real(), x.imag(), 0, 0});
                t += numbered(z ? "B053F10-13" : "B053F15-18", values);
            }
        } else {
            // FIR stages are written as plain coefficients too. That block has no field for a
            // symmetry, so the full list has to be given: a stored 1 2 3 with ODD is written as
            // five numerators.
            const std::vector<double> num = unfolded(s);
            t += line("B054F03", "Transfer function type", "D");
            t += line("B054F04", "Stage sequence number", n);
            t += line("B054F05", "Response in units lookup", unit_line(s.input_units));
            t += line("B054F06", "Response out units lookup", unit_line(s.output_units));
            // Both counts are written even when they are 0; only the table of an empty list is
            // left out.
            for (const char* k : {"Numerator", "Denominator"}) {
                const bool isnum = k[0] == 'N';
                const std::vector<double>& v = isnum ? num : s.denominator;
                t += isnum ? line("B054F07", "Number of numerators", std::to_string(v.size()))
                           : line("B054F10", "Number of denominators", std::to_string(v.size()));
                if (v.empty()) continue;
                t += std::string("#              ") + k + " coefficients:\n";
                t += "#              i  coefficient   error\n";
                std::vector<std::vector<double>> values;
                for (double x : v) values.push_back({x, 0});
                t += numbered(isnum ? "B054F08-09" : "B054F11-12", values);
            }
        }
        if (s.decimation) {
            t += "#\n";
            t += line("B057F03", "Stage sequence number", n);
            t += line("B057F04", "Input sample rate", e(s.input_rate));
            t += line("B057F05", "Decimation factor", std::to_string(s.factor));
            t += line("B057F06", "Decimation offset", std::to_string(s.offset));
            t += line("B057F07", "Estimated delay (seconds)", e(s.delay));
            t += line("B057F08", "Correction applied (seconds)", e(s.correction));
        }
        gain(static_cast<int>(i + 1), s.gain, s.gain_frequency);
    }
    // Comes after all the stages.
    gain(0, c.response.sensitivity, c.response.sensitivity_frequency);
    return t;
}

}  // namespace response
