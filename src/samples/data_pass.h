// The data pass: appends every converted channel's samples to its own file.
#pragma once

#include <string>

#include "platform/files.h"
#include "recording/layout.h"

// Walks the blocks of the recording described by `ds` (as the header pass
// left it) and appends each channel run, converted to `newtype`, to the
// channel's sample file, registered in `out`. Returns 0 or a negative result
// of recording/results.h; the message has been printed.
int work_dat(const InFile& rfile, const CmnPrm* ds, const std::string& fname, const std::string& newtype,
             OutSet& out);
