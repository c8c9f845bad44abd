/*
 * Reads a miniSEED file through libmseed and copies each trace into plain structs before the
 * library's list is freed, so the result holds no library memory.
 */
#include "support/mseed_read.h"

#include <gtest/gtest.h>
#include <libmseed.h>

namespace e2e {

std::vector<Trace> traces_of(const std::string& path) {
    MSTraceGroup* group = nullptr;
    EXPECT_EQ(ms_readtraces(&group, path.c_str(), 0, -1.0, -1.0, 1, 1, 1, 0), MS_NOERROR) << path;
    std::vector<Trace> out;
    // With no group read the loop does not run and the result is empty.
    for (MSTrace* t = group ? group->traces : nullptr; t; t = t->next) {
        EXPECT_EQ(t->sampletype, 'i');
        auto* s = static_cast<int32_t*>(t->datasamples);
        out.push_back(Trace{t->network, t->station, t->location, t->channel, t->starttime, t->samprate,
                            std::vector<int32_t>(s, s + t->numsamples)});
    }
    mst_freegroup(&group);
    return out;
}

}  // namespace e2e
