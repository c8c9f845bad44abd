// What keldro-batch takes from the bytes a conversion reads, beside their
// checksum: the block headers' time stamps and positions (stamps.h) and the
// quality figures of every channel (meter.h). The recording's plan is made
// once, when the first bytes come; by then the conversion has made and
// checked its own from the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "campaign/health/meter.h"
#include "campaign/health/stamps.h"
#include "recording/plan.h"

namespace campaign {

// The plan of the recording at `path`, as a conversion makes it; "" or why not.
std::string read_plan(const std::string& path, RecordingPlan& plan);

class ReadAlong {
public:
    // `type`: the sample type the conversion writes.
    ReadAlong(std::string path, std::string type);
    ~ReadAlong();
    ReadAlong(const ReadAlong&) = delete;
    ReadAlong& operator=(const ReadAlong&) = delete;

    void take(int64_t off, const uint8_t* p, size_t n);

    // What the headers say; "" or why the recording's head could not be read.
    std::string health(BlockHealth& out);
    // The quality figures of `lines` (the recording's lines as they will be
    // placed, their wfdisc file `wfdisc_path`): taken from the bytes read
    // when the lines are the conversion's own, else measured from their
    // sample files. "" or why not.
    std::string quality(const std::vector<wfdisc>& lines, const std::string& wfdisc_path, std::vector<LineDay>& out);

private:
    bool start();

    std::string path_, type_, why_;
    bool started_ = false;
    RecordingPlan plan_;
    std::unique_ptr<BlockHeaders> headers_;
    std::unique_ptr<ChannelMeters> meters_;
};

}  // namespace campaign
