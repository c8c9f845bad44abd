// fdsnws-station: the campaign's StationXML cut to the request (level,
// codes, times, a box or a circle of positions), as XML or as the FDSN's
// text format.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "campaign/serve/archive.h"
#include "campaign/serve/params.h"

namespace campaign::serve {

const ParamNames& station_params();

// The answer to a station query of parameters `p`, and of `posted`
// selections when the request was a POST; restricted channels shown only
// when `authorized` and includerestricted is not false. Throws HttpError.
Answer answer_station(const Archive& a, const std::map<std::string, std::string>& p,
                      const std::vector<Selection>& posted, bool authorized);

}  // namespace campaign::serve
