/*
 * Estimates the disk space a run needs and words it against what is free. add_conversion_need and
 * add_mseed_need add to a running SpaceNeed, rounding file sizes up to a block size such as the
 * one free_space finds. space_line and space_refusal then report the total; a negative free size
 * means unknown and does not refuse a run.
 */
#include "campaign/convert/space.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>

#include "mseed/mseed.h"
#include "platform/files.h"
#include "recording/plan.h"
#include "samples/convert.h"

namespace campaign {

namespace {

// A wfdisc line with its CR LF, in the recording's wfdisc file and in
// campaign.wfdisc.
constexpr int64_t kLineBytes = 285;
// The database's rows of one wfdisc line (the line, its quality figures and
// their indexes) and of one recording (its row, time stamps, positions):
// generous estimates.
constexpr int64_t kDbPerLine = 2048;
constexpr int64_t kDbPerRecording = 8192;

// Rounds up to whole blocks, since a file occupies them in full: 4097 bytes in blocks of 4096 take
// 8192. The block must be above zero.
int64_t in_blocks(int64_t bytes, int64_t block) {
    if (bytes <= 0) return 0;
    return (bytes + block - 1) / block * block;
}

}  // namespace

FreeSpace free_space(const std::string& path) {
    FreeSpace f;
    f.where = path;
    while (f.where.size() > 1 && f.where.back() == '/') f.where.pop_back();
    // The path may not exist yet, so the nearest existing parent is asked instead. Making it
    // absolute first lets the climb end at the root.
    std::filesystem::path p = std::filesystem::absolute(path);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p != p.root_path()) p = p.parent_path();
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) != 0) return f;
    // statvfs counts its blocks in f_frsize units; f_bsize stands in when that is zero.
    const int64_t unit = vfs.f_frsize ? static_cast<int64_t>(vfs.f_frsize) : static_cast<int64_t>(vfs.f_bsize);
    // f_bavail leaves out the blocks reserved for privileged users.
    f.bytes = static_cast<int64_t>(vfs.f_bavail) * unit;
    if (unit > 0) f.block = unit;
    return f;
}

// Returns false when the recording cannot be opened or planned, with need unchanged, as it is
// added to only after the plan succeeds.
bool add_conversion_need(const std::string& source, const std::string& type, bool css, bool mseed, int record_length,
                         int64_t block, SpaceNeed& need) {
    InFile in;
    if (in_open(source, in) != 0) return false;
    RecordingPlan plan;
    std::string why;
    const int r = make_recording_plan(in, plan, why);
    in_close(in);
    if (r != 0) return false;
    const int64_t width = sample_width(type);
    int64_t lines = 0, mseed_bytes = 0;
    for (const WalkChannel& c : plan.walk.ch) {
        // Every block the data pass walks gives each channel its run of
        // 16-bit words.
        const int64_t samples = plan.data_blocks * (c.run_len / 2);
        // Samples are rounded up per channel, miniSEED once for the recording. With 1000 blocks, a
        // run of 400 bytes and a width of 4, a channel has 200000 samples and 800000 bytes, or
        // 802816 in blocks of 4096.
        if (css) need.css += in_blocks(samples * width, block);
        if (mseed) mseed_bytes += mseed::steim2_max_bytes(samples, record_length);
        ++lines;
    }
    need.mseed += in_blocks(mseed_bytes, block);
    // Each line counts twice, in the recording's rounded wfdisc file and in campaign.wfdisc, plus
    // its database rows. Three lines with blocks of 4096 give 4096 + 6999 + 8192 = 19287.
    need.text += in_blocks(lines * kLineBytes, block) + lines * (kLineBytes + kDbPerLine) + kDbPerRecording;
    return true;
}

// Works from sample counts already known, so no recording is opened, and adds nothing for samples
// or text.
void add_mseed_need(const std::vector<int64_t>& nsamp, int record_length, int64_t block, SpaceNeed& need) {
    int64_t bytes = 0;
    for (int64_t n : nsamp) bytes += mseed::steim2_max_bytes(n, record_length);
    need.mseed += in_blocks(bytes, block);
}

// Units step by 1000 and show about three figures: 999 gives "999 bytes", 45600 "45.6 kB" and
// 1234567 "1.23 MB".
std::string shown_bytes(int64_t bytes) {
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    while (v >= 1000 && u + 1 < std::size(units)) {
        v /= 1000;
        ++u;
    }
    char buf[48];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

std::string space_line(const SpaceNeed& need, const std::string& type, const FreeSpace& free) {
    std::string parts = "CSS " + type + " samples " + shown_bytes(need.css);
    if (need.mseed > 0) parts += ", miniSEED at most " + shown_bytes(need.mseed) + " (the Steim-2 bound)";
    parts += ", wfdisc and database about " + shown_bytes(need.text);
    const std::string left = free.bytes < 0 ? "free space of " + free.where + " unknown"
                                            : shown_bytes(free.bytes) + " free in " + free.where;
    return "Space: " + shown_bytes(need.total()) + " needed (" + parts + "); " + left;
}

std::string space_refusal(const SpaceNeed& need, const FreeSpace& free) {
    // An empty string lets the run go on; a need exactly equal to the free space still fits.
    if (free.bytes < 0 || need.total() <= free.bytes) return "";
    // Exact bytes stand beside the rounded sizes because two close values can round to the same
    // text.
    return "not enough space for this run in " + free.where + ": it needs " + shown_bytes(need.total()) + " (" +
           std::to_string(need.total()) + " bytes) and " + shown_bytes(free.bytes) + " (" +
           std::to_string(free.bytes) + " bytes) is free; nothing was converted (--force converts anyway)";
}

}  // namespace campaign
