/*
 * Works out a recording's block health and channel quality from bytes that a caller is already
 * reading, to spare a second pass. The first take plans the recording and creates both collectors,
 * later ones feed them, and health and quality are asked for at the end.
 */
#include "campaign/convert/read_along.h"

#include <cstring>

#include "platform/files.h"
#include "recording/results.h"

namespace campaign {

std::string read_plan(const std::string& path, RecordingPlan& plan) {
    InFile in;
    in.name = path;
    int r = in_open(path, in);
    if (r != 0) return "Cannot open " + path + ": " + (r == kNotRegular ? "not a regular file" : std::strerror(-r));
    std::string why;
    r = make_recording_plan(in, plan, why);
    // Closed before the result is looked at, so that a refused or unreadable recording does not
    // leave the file open.
    in_close(in);
    if (r == kRefused) return "Bad recording " + path + ": " + why;
    if (r != 0) return "Cannot read " + path + ": " + std::strerror(-r);
    return "";
}

ReadAlong::ReadAlong(std::string path, std::string type) : path_(std::move(path)), type_(std::move(type)) {}

ReadAlong::~ReadAlong() = default;

bool ReadAlong::start() {
    // Set before the plan is tried, so a failure is not repeated for each piece; why_ keeps the
    // reason.
    started_ = true;
    why_ = read_plan(path_, plan_);
    if (!why_.empty()) return false;
    headers_ = std::make_unique<BlockHeaders>(plan_);
    meters_ = std::make_unique<ChannelMeters>(plan_, type_);
    return true;
}

void ReadAlong::take(int64_t off, const uint8_t* p, size_t n) {
    if (!started_ && !start()) return;
    // After a failed start the collectors stay null and further bytes are dropped.
    if (!headers_) return;
    headers_->take(off, p, n);
    meters_->take(off, p, n);
}

std::string ReadAlong::health(BlockHealth& out) {
    out = BlockHealth{};
    if (!why_.empty()) return why_;
    if (headers_) headers_->finish(out);
    return "";
}

std::string ReadAlong::quality(const std::vector<wfdisc>& lines, const std::string& wfdisc_path,
                               std::vector<LineDay>& out) {
    out.clear();
    if (!why_.empty()) return why_;
    if (meters_ && meters_->finish(lines, out)) return "";
    // No bytes came (a recording without blocks), or the lines were cut.
    out.clear();
    // Measures from the written files instead, starting with an empty list because finish may have
    // filled part of it.
    return measure_quality(wfdisc_path, out);
}

}  // namespace campaign
