// Reading miniSEED back with libmseed's own reader, for tests of the
// miniSEED outputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct Trace {
    std::string net, sta, loc, chan;
    int64_t start;  // libmseed's high-precision time (microseconds since 1970)
    double rate;
    std::vector<int32_t> samples;
};

// The traces of a file as libmseed joins them; a file it cannot read is a
// test failure.
std::vector<Trace> traces_of(const std::string& path);

}  // namespace e2e
