#include "campaign/health/timing.h"

#include <cstdio>

#include "campaign/session/command.h"
#include "timefmt/timefmt.h"

namespace campaign {

std::string timing_text(Db& db) {
    const std::vector<StampRow> rows = stamp_rows(db);
    if (rows.empty()) return "No time stamp differences\n";
    std::string out, sta;
    bool first = true;
    for (const StampRow& r : rows) {
        if (first || r.sta != sta) {
            out += "Station " + (r.sta.empty() ? std::string("(no lines)") : r.sta) + ":\n";
            sta = r.sta;
            first = false;
        }
        if (!r.note.empty()) {
            out += "  " + r.source + ": " + r.note + " (" + std::to_string(r.blocks) + " blocks)\n";
            continue;
        }
        char diff[32];
        std::snprintf(diff, sizeof diff, "%+.3f s", r.diff);
        out += "  " + iso_text(r.implied) + "  block " + std::to_string(r.block) + " (" + std::to_string(r.blocks) +
               " blocks)  stamp " + iso_text(r.stamp) + "  " + diff + "  " + r.source + "\n";
    }
    return out;
}

int run_timing(const std::string& root) {
    return with_database(root, [](Db& db) {
        std::fputs(timing_text(db).c_str(), stdout);
        return 0;
    });
}

}  // namespace campaign
