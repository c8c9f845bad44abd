// Finding ObsPy for the tests that read outputs with it.
#pragma once

#include <string>

namespace e2e {

// The PYTHONPATH that ObsPy imports from, or "" with `why` telling how to
// get it; a setup.sh that is there but fails is a test failure.
std::string obspy_path(std::string& why);

}  // namespace e2e
