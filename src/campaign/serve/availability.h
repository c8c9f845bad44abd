// fdsnws-availability: the spans of data each channel holds, from the
// campaign's lines (a gap between them is a gap), as extents or as spans,
// in text, geocsv, json or the request lines dataselect's POST takes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "campaign/serve/archive.h"
#include "campaign/serve/params.h"

namespace campaign::serve {

const ParamNames& availability_params(bool extent);

Answer answer_availability(const Archive& a, const std::map<std::string, std::string>& p,
                           const std::vector<Selection>& posted, bool extent, bool authorized);

}  // namespace campaign::serve
