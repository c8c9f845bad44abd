#include "wfdisc/header_pass.h"

#include <cerrno>
#include <cmath>
#include <vector>

#include "epoch/epoch.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "recording/check.h"
#include "recording/results.h"

std::string sample_file_name(const std::string& fname, const std::string& chan) {
    return with_extension(fname, chan);
}

std::string channel_name(const CmnPrm& ds, int chan) {
    return field_text(ds.prm[chan].name, sizeof ds.prm[chan].name);
}

namespace {

constexpr int64_t kMaxNsamp = 99999999;    // 8 columns
constexpr int64_t kMaxFoff = 9999999999;   // 10 columns

// Samples of one channel over `blocks` blocks, with the span and rate
// arithmetic of the wfdisc record.
int64_t channel_nsamp(const CmnPrm& ds, const HeaderFacts& f, const WalkChannel& c) {
    float smprate = static_cast<float>(ds.grp[c.group].Freq);
    double end = f.startime + static_cast<double>(static_cast<int64_t>(rec_stream(ds).iRec_len) * f.blocks);
    return static_cast<int64_t>(std::trunc(static_cast<double>(smprate) * (end - f.startime)));
}

// The time of the channel's last sample.
double channel_endtime(const CmnPrm& ds, const HeaderFacts& f, const WalkChannel& c) {
    float smprate = static_cast<float>(ds.grp[c.group].Freq);
    return f.startime + static_cast<double>(channel_nsamp(ds, f, c) - 1) / static_cast<double>(smprate);
}

}  // namespace

int header_facts(const InFile& rfile, CmnPrm* ds, HeaderFacts& f, std::string& why) {
    f.fsize = in_size(rfile);
    if (f.fsize < 0) return static_cast<int>(f.fsize);
    if (f.fsize >= kMinFileSize) {
        int r = read_recording_head(rfile, f.fsize, *ds, f.hd);
        if (r != 0) return r;
    } else {
        *ds = CmnPrm{};  // nothing to read: the plan is made from zeros, not from stale memory
    }
    make_plan(*ds, f.plan);
    if (check_recording(*ds, f.hd, f.plan, f.fsize, why) != 0) return kRefused;

    const Stream& st = rec_stream(*ds);
    f.tlim = st.iFile_size != 0 ? st.iFile_size : ds->sysprm.Tlim;
    f.tlim_from = st.iFile_size != 0 ? "str[1].iFile_size" : "sysprm.Tlim";
    f.startime = start_time(f.hd);

    // Walk the blocks: the end of the recording, or the time limit when the
    // time minus the end of the blocks walked equals it, ends the walk.
    WalkPos pos;
    for (;;) {
        double end = f.startime + static_cast<double>(static_cast<int64_t>(st.iRec_len) * (pos.block + 1));
        f.blocks = pos.block + 1;
        if (!walk_next(f.plan, pos, f.fsize)) break;
        if (f.startime - end == static_cast<double>(f.tlim)) break;
    }

    for (const WalkChannel& c : f.plan.ch) {
        int64_t nsamp = channel_nsamp(*ds, f, c);
        if (nsamp > kMaxNsamp) {
            why = "nsamp = " + std::to_string(nsamp) + " for channel " + con_visible(channel_name(*ds, c.chan)) +
                  " (at most " + std::to_string(kMaxNsamp) + ")";
            return kRefused;
        }
        const char* field = "time";
        for (double t : {f.startime, channel_endtime(*ds, f, c)}) {
            if (time_text(t).size() > 17) {
                why = std::string(field) + " = " + time_text(t) + " (at most 17 characters)";
                return kRefused;
            }
            field = "endtime";
        }
    }
    return 0;
}

std::string unconverted_warning(const CmnPrm& ds, const WalkPlan& plan) {
    const Stream& st = rec_stream(ds);
    bool listed[16] = {};
    for (const WalkChannel& c : plan.ch) listed[c.chan] = true;
    std::string missing;
    for (int j = 0; j < list_count(st.N_ch); ++j) {
        if (listed[st.chan[j]]) continue;
        listed[st.chan[j]] = true;
        missing += " " + std::to_string(st.chan[j]);
    }
    return missing.empty() ? "" : "stream channels" + missing + " are in no selected group and are not converted";
}

int check_dfile(const CmnPrm& ds, const WalkPlan& plan, const std::string& fname, std::string& why) {
    for (const WalkChannel& c : plan.ch) {
        std::string dfile = file_part(sample_file_name(fname, channel_name(ds, c.chan)));
        if (dfile.size() > 32) {
            why = "dfile = \"" + con_visible(dfile) + "\" is " + std::to_string(dfile.size()) +
                  " characters (at most 32)";
            return kRefused;
        }
    }
    return 0;
}

void fill_record(const CmnPrm& ds, const HeaderFacts& f, const WalkChannel& c, const std::string& fname,
                 const std::string& newtype, wfdisc& w) {
    w = wfdisc_null;
    std::string chan = channel_name(ds, c.chan);
    set_field(w.sta, field_text(ds.SysName, sizeof ds.SysName));
    set_field(w.chan, chan);
    w.time = f.startime;
    w.jdate = jdate(f.hd.i_y, f.hd.i_mo, f.hd.i_d);
    w.smprate = static_cast<float>(ds.grp[c.group].Freq);
    w.nsamp = static_cast<int32_t>(channel_nsamp(ds, f, c));
    w.endtime = channel_endtime(ds, f, c);
    set_field(w.datatype, newtype);
    set_field(w.dir, ".");
    set_field(w.dfile, file_part(sample_file_name(fname, chan)));
    w.foff = 0;
}

int work_zagl(const InFile& rfile, CmnPrm* ds, const std::string& fname, const std::string& newtype,
              OutSet& out) {
    HeaderFacts f;
    std::string why;
    int r = header_facts(rfile, ds, f, why);
    if (r == 0) r = check_dfile(*ds, f.plan, fname, why);
    if (r == kRefused) {
        print_refused(why);
        return kRefused;
    }
    if (r != 0) {
        con_sys_error("read", rfile.name, -r);
        return kIoError;
    }
    // No output may be the input itself (under any name): appending to it
    // would change the recording being converted.
    std::string wfd_name = with_extension(fname, "wfdisk");
    std::vector<std::string> outputs = {wfd_name};
    for (const WalkChannel& c : f.plan.ch) outputs.push_back(sample_file_name(fname, channel_name(*ds, c.chan)));
    for (const std::string& name : outputs) {
        std::string path;
        if (to_native(name, path) && same_file(rfile.fd, path)) {
            con_print("Cannot write %s: it is the input file\n", path.c_str());
            return kRefused;
        }
    }

    std::string native;
    bool on_disk = to_native(wfd_name, native);
    con_print("Open wfd-file: %s ... ", on_disk ? native.c_str() : wfd_name.c_str());
    int idx = on_disk ? out_open(out, native, true) : -ENOENT;
    if (idx < 0) {
        con_print(" ERROR\n");
        if (stop_requested()) return kStopped;
        con_sys_error("open", on_disk ? native : wfd_name, -idx);
        return kWfdOpenError;
    }
    con_print("Ok\nCreate WFDisc file.\n");

    std::string warning = unconverted_warning(*ds, f.plan);
    if (!warning.empty()) con_print("Warning: %s\n", warning.c_str());

    std::string text;
    for (const WalkChannel& c : f.plan.ch) {
        wfdisc& w = wfd[c.pos];
        fill_record(*ds, f, c, fname, newtype, w);
        // Samples of this run go after what the sample file already holds.
        std::string sample_native;
        int64_t size = 0;
        if (to_native(sample_file_name(fname, channel_name(*ds, c.chan)), sample_native))
            size = file_size_or_zero(sample_native);
        if (size < 0) {
            con_sys_error("open", sample_native, static_cast<int>(-size));
            return kIoError;
        }
        if (size > kMaxFoff) {
            con_print("Cannot append to %s: foff = %lld (at most %lld)\n", sample_native.c_str(),
                      static_cast<long long>(size), static_cast<long long>(kMaxFoff));
            return kIoError;
        }
        w.foff = size;
        text += wfdisc_line(w);
        text += "\r\n";
    }
    r = out_write(out, idx, text.data(), text.size());
    if (r != 0) {
        con_sys_error("write", native, -r);
        return kIoError;
    }
    return stop_requested() ? kStopped : 0;
}
