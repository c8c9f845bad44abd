#include "recording/check.h"

#include <set>

#include "platform/console.h"

namespace {

std::string quoted(const std::string& text) { return "\"" + con_visible(text) + "\""; }

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A stream or group list: its count and, for every entry used, its number.
bool check_list(const char* field, int8_t n_ch, const int8_t* chan, std::string& why) {
    if (n_ch > 16) {
        why = std::string(field) + ".N_ch = " + std::to_string(n_ch) + " (at most 16)";
        return false;
    }
    for (int k = 0; k < list_count(n_ch); ++k) {
        if (chan[k] < 0 || chan[k] > 15) {
            why = std::string(field) + ".chan[" + std::to_string(k) + "] = " + std::to_string(chan[k]) +
                  " (0 to 15)";
            return false;
        }
    }
    return true;
}

}  // namespace

bool valid_channel_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The wfdisc files carry this extension: a channel of that name would
    // write its samples into an index (its own, or that of a recording whose
    // name continues with the channel name's first part), also where the
    // file system does not tell case apart.
    std::string lower = ascii_lower(name);
    if (lower == "wfdisk" || lower.ends_with(".wfdisk")) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
    return true;
}

int check_recording(const CmnPrm& ds, const Head_rec& hd, const WalkPlan& plan, int64_t fsize,
                    std::string& why) {
    if (fsize < kMinFileSize) {
        why = "file size = " + std::to_string(fsize) + " bytes (at least " + std::to_string(kMinFileSize) + ")";
        return kRefused;
    }
    if (ds.N_grp > 6) {
        why = "N_grp = " + std::to_string(ds.N_grp) + " (at most 6)";
        return kRefused;
    }
    const Stream& st = rec_stream(ds);
    if (!check_list("str[1]", st.N_ch, st.chan, why)) return kRefused;
    for (int g = 0; g < ds.N_grp; ++g) {
        std::string field = "grp[" + std::to_string(g) + "]";
        if (!check_list(field.c_str(), ds.grp[g].N_ch, ds.grp[g].chan, why)) return kRefused;
    }
    if (st.iRec_len <= 0) {
        why = "str[1].iRec_len = " + std::to_string(st.iRec_len) + " (at least 1)";
        return kRefused;
    }
    for (int i = 0; i < plan.sel.ngrp; ++i) {
        const Group& gr = ds.grp[plan.sel.grps[i]];
        if (gr.N_ch > 0 && gr.Freq <= 0) {
            why = "grp[" + std::to_string(plan.sel.grps[i]) + "].Freq = " + std::to_string(gr.Freq) +
                  " (at least 1)";
            return kRefused;
        }
    }
    if (plan.ch.empty() || plan.ch.size() > 16) {
        why = "selected channels = " + std::to_string(plan.ch.size()) + " (1 to 16)";
        return kRefused;
    }
    std::set<std::string> names;
    for (const WalkChannel& c : plan.ch) {
        std::string name = field_text(ds.prm[c.chan].name, sizeof ds.prm[c.chan].name);
        std::string field = "prm[" + std::to_string(c.chan) + "].name = " + quoted(name);
        if (!valid_channel_name(name)) {
            why = field + " (a file name extension: not empty, \".\", \"..\", \"wfdisk\" or ending in \".wfdisk\", "
                          "no blank, control character, '/', '\\' or ':')";
            return kRefused;
        }
        // Two channels of one name would interleave their runs in one sample
        // file; names that differ in case only do so on some file systems.
        if (!names.insert(ascii_lower(name)).second) {
            why = field + " (names of converted channels must differ)";
            return kRefused;
        }
    }
    std::string sta = field_text(ds.SysName, sizeof ds.SysName);
    for (unsigned char c : sta) {
        if (c <= ' ' || c == 0x7f) {
            why = "SysName = " + quoted(sta) + " (no blank or control character)";
            return kRefused;
        }
    }
    if (hd.i_mo < 0 || hd.i_mo > 12) {
        why = "i_mo = " + std::to_string(hd.i_mo) + " (0 to 12)";
        return kRefused;
    }
    return 0;
}

