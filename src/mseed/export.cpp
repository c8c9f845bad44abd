#include "mseed/export.h"

#include <memory>

namespace mseed {

std::string seed_channel(const std::string& chan) {
    if (chan.empty() || chan.size() > 3) return "";
    for (char c : chan) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
    }
    return chan;
}

namespace {

// A line and the open reader of its sample file, shared by the copies of
// its trace source.
struct LineSamples {
    explicit LineSamples(const css::WfdiscLine& l) : line(l), reader(line) {}
    css::WfdiscLine line;
    css::SampleReader reader;
    int64_t next = 0;
};

}  // namespace

std::vector<TraceSource> wfdisc_traces(const css::Wfdisc& wf, const ExportOptions& opt,
                                       std::vector<std::string>& warnings) {
    std::vector<TraceSource> traces;
    for (const css::WfdiscLine& line : wf.lines) {
        TraceSource t;
        t.codes.network = opt.network;
        t.codes.station = line.sta;
        t.codes.location = opt.location;
        t.codes.channel = seed_channel(line.chan);
        if (t.codes.channel.empty()) {
            throw Error(wf.path + ": " + line.label() + ": channel '" + line.chan +
                        "' is not a SEED channel code (1-3 upper-case letters or digits)");
        }
        std::string bad = check_codes(t.codes);
        if (!bad.empty()) throw Error(wf.path + ": " + line.label() + ": " + bad);
        auto samples = std::make_shared<LineSamples>(line);
        if (!samples->reader.warning().empty()) warnings.push_back(wf.path + ": " + samples->reader.warning());
        t.start_us = to_us(line.time);
        t.rate = line.smprate;
        t.nsamp = samples->reader.available();
        t.read = [samples](int64_t first, size_t count, int32_t* out) {
            if (first != samples->next && !samples->reader.seek(first)) {
                throw Error(samples->line.label() + ": cannot read its sample file " + samples->line.path);
            }
            size_t got = 0;
            while (got < count) {
                size_t n = samples->reader.read_int(out + got, count - got);
                if (n == 0) throw Error(samples->line.label() + ": its sample file " + samples->line.path + " ended early");
                got += n;
            }
            samples->next = first + static_cast<int64_t>(count);
        };
        traces.push_back(std::move(t));
    }
    return traces;
}

ExportResult write_wfdisc_mseed(const css::Wfdisc& wf, const ExportOptions& opt, const std::string& out_path) {
    if (!valid_record_length(opt.record_length)) {
        throw Error("record length " + std::to_string(opt.record_length) +
                    " is not a power of two from 512 to 8192");
    }
    ExportResult result;
    std::vector<TraceSource> traces = wfdisc_traces(wf, opt, result.warnings);
    write_atomically(out_path, [&](const RecordSink& sink) {
        RecordSink counting = [&](const char* rec, int len) {
            sink(rec, len);
            ++result.records;
        };
        for (const TraceSource& t : traces) {
            if (t.nsamp == 0) continue;
            pack_range(t, 0, t.nsamp, opt.record_length, counting);
            result.samples += t.nsamp;
        }
    });
    return result;
}

}  // namespace mseed
