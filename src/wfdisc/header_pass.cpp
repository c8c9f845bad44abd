/*
 * Turns a recording plan into wfdisc records and their text lines. check_header tests the planned
 * values first; work_zagl then fills the thread's wfd table and appends the lines in one write.
 * Both take counts, times and file names from the same helpers, so the values checked are the
 * values written. fill_record relies on that check, because it narrows nsamp to 32 bits and
 * set_field cuts long text silently. For a recording that ends early, fill_held_record shortens
 * the planned record to the samples present.
 */
#include "wfdisc/header_pass.h"

#include <cmath>

#include "epoch/epoch.h"
#include "platform/console.h"
#include "platform/paths.h"

std::string channel_name(const CmnPrm& ds, int chan) {
    return field_text(ds.prm[chan].name, sizeof ds.prm[chan].name);
}

namespace {

constexpr int64_t kMaxNsamp = 99999999;    // 8 columns
constexpr int64_t kMaxFoff = 9999999999;   // 10 columns

// Samples of one channel over the header pass's blocks, with the span and
// rate arithmetic of the wfdisc record.
int64_t channel_nsamp(const RecordingPlan& p, const WalkChannel& c) {
    // The rate is narrowed to float first because the record stores it so; the count then agrees
    // with the smprate of the line. A span of 60 s at 100 Hz gives 6000 samples, and a partial
    // last sample is dropped by trunc.
    float smprate = static_cast<float>(p.ds.grp[c.group].Freq);
    double end = p.startime + static_cast<double>(static_cast<int64_t>(rec_stream(p.ds).iRec_len) * p.blocks);
    return static_cast<int64_t>(std::trunc(static_cast<double>(smprate) * (end - p.startime)));
}

// The time of the channel's last sample.
double channel_endtime(const RecordingPlan& p, const WalkChannel& c) {
    float smprate = static_cast<float>(p.ds.grp[c.group].Freq);
    // The last sample lies nsamp - 1 intervals after the first: 6000 samples at 100 Hz end 59.99 s
    // after the start.
    return p.startime + static_cast<double>(channel_nsamp(p, c) - 1) / static_cast<double>(smprate);
}

// The dfile of a channel: the sample file's name without its folder.
std::string dfile_of(const std::string& fname, const std::string& chan) {
    return native_file_name(file_part(with_extension(fname, chan)));
}

}  // namespace

// Numbers are checked for the whole plan before names, and the first value that does not fit ends
// the check, so why tells of one fault.
int check_header(const RecordingPlan& p, const std::string& fname, std::string& why) {
    for (const WalkChannel& c : p.walk.ch) {
        int64_t nsamp = channel_nsamp(p, c);
        if (nsamp > kMaxNsamp) {
            why = "nsamp = " + std::to_string(nsamp) + " for channel " + con_visible(channel_name(p.ds, c.chan)) +
                  " (at most " + std::to_string(kMaxNsamp) + ")";
            return kRefused;
        }
        const char* field = "time";
        for (double t : {p.startime, channel_endtime(p, c)}) {
            // Eleven digits, the point and five decimals make 17 characters; a twelfth digit
            // before the point widens the field and would shift the columns after it.
            if (time_text(t).size() > 17) {
                why = std::string(field) + " = " + time_text(t) + " (at most 17 characters)";
                return kRefused;
            }
            field = "endtime";
        }
    }
    for (const WalkChannel& c : p.walk.ch) {
        std::string dfile = dfile_of(fname, channel_name(p.ds, c.chan));
        if (dfile.size() > 32) {
            why = "dfile = \"" + con_visible(dfile) + "\" is " + std::to_string(dfile.size()) +
                  " characters (at most 32)";
            return kRefused;
        }
        // A line end inside dfile would split the index line.
        for (unsigned char ch : dfile) {
            // The byte is taken as unsigned, so that those from 0x80 up, as in UTF-8 names, are
            // not mistaken for control characters.
            if (ch < 0x20 || ch == 0x7f) {
                why = "dfile = \"" + con_visible(dfile) + "\" (no control character)";
                return kRefused;
            }
        }
    }
    return 0;
}

std::string unconverted_warning(const RecordingPlan& p) {
    const Stream& st = rec_stream(p.ds);
    bool listed[16] = {};
    for (const WalkChannel& c : p.walk.ch) listed[c.chan] = true;
    std::string missing;
    for (int j = 0; j < list_count(st.N_ch); ++j) {
        if (listed[st.chan[j]]) continue;
        // Marked once named, so a channel that the stream lists twice appears once in the warning.
        listed[st.chan[j]] = true;
        missing += " " + std::to_string(st.chan[j]);
    }
    return missing.empty() ? "" : "stream channels" + missing + " are in no selected group and are not converted";
}

void fill_record(const RecordingPlan& p, const WalkChannel& c, const std::string& fname, const std::string& newtype,
                 wfdisc& w) {
    // Fields not set below, such as calib and chanid, keep their null values from here.
    w = wfdisc_null;
    std::string chan = channel_name(p.ds, c.chan);
    set_field(w.sta, field_text(p.ds.SysName, sizeof p.ds.SysName));
    set_field(w.chan, chan);
    w.time = p.startime;
    w.jdate = jdate(p.hd.i_y, p.hd.i_mo, p.hd.i_d);
    w.smprate = static_cast<float>(p.ds.grp[c.group].Freq);
    w.nsamp = static_cast<int32_t>(channel_nsamp(p, c));
    w.endtime = channel_endtime(p, c);
    set_field(w.datatype, newtype);
    set_field(w.dir, ".");
    set_field(w.dfile, dfile_of(fname, chan));
    w.foff = 0;
}

void end_record_at(wfdisc& w, int64_t held) {
    // A file holding more than planned does not lengthen the record. With 2000 of 6000 samples
    // held at 100 Hz, endtime becomes 19.99 s after time.
    if (held >= w.nsamp) return;
    w.nsamp = static_cast<int32_t>(held);
    w.endtime = w.time + static_cast<double>(held - 1) / static_cast<double>(w.smprate);
}

void fill_held_record(const RecordingPlan& p, const WalkChannel& c, const std::string& fname,
                      const std::string& newtype, wfdisc& w) {
    fill_record(p, c, fname, newtype, w);
    end_record_at(w, held_samples(p, c));
}

Outcome work_zagl(const RecordingPlan& p, const std::string& fname, const std::string& newtype, OutSet& out,
                  int wfd_idx, const std::vector<int>& sample_idx) {
    std::string text;
    for (const WalkChannel& c : p.walk.ch) {
        wfdisc& w = wfd[c.pos];
        fill_record(p, c, fname, newtype, w);
        // Samples of this run go after what the sample file already holds.
        const OutFile& sample = out.files[static_cast<size_t>(sample_idx[static_cast<size_t>(c.pos)])];
        // This return comes before the single write below, so a refused offset leaves no line of
        // this call in the wfdisc file, although wfd is partly filled.
        if (sample.size_before > kMaxFoff)
            return failure(Status::io_error, "append to", sample.path,
                           "foff = " + std::to_string(sample.size_before) + " (at most " +
                               std::to_string(kMaxFoff) + ")");
        w.foff = sample.size_before;
        text += wfdisc_line(w);
        text += "\r\n";
    }
    int r = out_write(out, wfd_idx, text.data(), text.size());
    if (r != 0) return sys_failure(Status::io_error, "write", out.files[static_cast<size_t>(wfd_idx)].path, -r);
    return {};
}
