/*
 * Turns the stored bytes of the configuration block and of a block header into CmnPrm and
 * Head_rec. One Reader moves through the image from its first byte, and the helpers take the next
 * fields from it in turn, so the order of the statements is the file layout: swapping two reads or
 * leaving one out shifts the fields after it. Both decoders end by asserting that the bytes
 * consumed add up to the size of the block.
 */
#include "recording/layout.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <initializer_list>

namespace {

// Sequential little-endian reader over a byte image.
struct Reader {
    // Holds no length: the caller must supply as many bytes as the reads consume.
    const uint8_t* p;
    size_t off = 0;

    uint8_t u8() { return p[off++]; }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    uint16_t u16() {
        uint16_t v = static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
        off += 2;
        return v;
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32() {
        // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        uint32_t v = static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
                     static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
        off += 4;
        return v;
    }
    float f32() { return std::bit_cast<float>(u32()); }
    void chars(char* dst, size_t n) {
        std::memcpy(dst, p + off, n);
        off += n;
    }
    void i8s(int8_t* dst, size_t n) {
        for (size_t i = 0; i < n; ++i) dst[i] = i8();
    }
};

void read_sysprm(Reader& r, SysPrm& s) {
    s.Freq = r.i16();
    s.Tpos = r.i16();
    s.Tpre = r.i16();
    s.Ntrig = r.i16();
    s.Tlim = r.i16();
    s.Tset_h = r.i16();
    s.Tset_m = r.i16();
    s.Tset_s = r.i16();
    s.N_ch = r.i8();
    r.i8s(s.chan, 16);
}

void read_group(Reader& r, Group& g) {
    r.chars(g.Type, sizeof g.Type);
    g.Freq = r.i16();
    g.Gain = r.i8();
    g.N_ch = r.i8();
    r.i8s(g.chan, 16);
}

void read_stream(Reader& r, Stream& s) {
    s.Type = r.i8();
    s.iRec_len = r.i8();
    s.iFile_size = r.i16();
    s.N_ch = r.i8();
    r.i8s(s.chan, 16);
}

void read_scedule(Reader& r, Scedule& s) {
    s.da_on.da_year = r.i16();
    s.da_on.da_day = r.i8();
    s.da_on.da_mon = r.i8();
    // ti_min is stored before ti_hour and ti_hund before ti_sec, so these lines must not be sorted
    // by unit.
    s.ti_on.ti_min = r.u8();
    s.ti_on.ti_hour = r.u8();
    s.ti_on.ti_hund = r.u8();
    s.ti_on.ti_sec = r.u8();
    s.ti_on.ti_ms = r.u8();
    s.ti_on.ti_hlth = r.u8();
    s.iDuration = r.i16();
    s.iRepeate = r.i16();
    s.iDelay = r.i16();
    r.chars(s.sCalib, sizeof s.sCalib);
}

void read_chprm(Reader& r, ChPrm& c) {
    c.glob_stat = r.i8();
    r.chars(c.name, sizeof c.name);
    c.alg_stat = r.i8();
    c.STA = r.f32();
    c.LTA = r.f32();
    c.KOEF = r.f32();
    c.WEIGTH = r.i16();
}

}  // namespace

void decode_cmnprm(const uint8_t* bytes, CmnPrm& ds) {
    Reader r{bytes};
    ds.CS = r.u16();
    ds.hd_len = r.i16();
    ds.data_offs = r.i16();
    r.chars(ds.SysType, sizeof ds.SysType);
    r.chars(ds.SysName, sizeof ds.SysName);
    ds.lat = r.f32();
    ds.lon = r.f32();
    ds.alt = r.f32();
    ds.N_ch = r.i8();
    ds.N_grp = r.i8();
    ds.N_sced = r.i8();
    ds.N_str = r.i8();
    read_sysprm(r, ds.sysprm);
    // The tables have a fixed size in the file, so all entries are read whatever N_grp, N_str and
    // N_sced say.
    for (Group& g : ds.grp) read_group(r, g);
    for (Stream& s : ds.str) read_stream(r, s);
    for (Scedule& s : ds.sced) read_scedule(r, s);
    for (ChPrm& c : ds.prm) read_chprm(r, c);
    // 94 bytes up to N_str, then 33 + 6 x 60 + 2 x 21 + 2 x 56 + 16 x 24 make 1025.
    assert(r.off == kConfigSize);
}

void decode_head_rec(const uint8_t* bytes, Head_rec& hd) {
    Reader r{bytes};
    for (uint16_t& l : hd.label) l = r.u16();
    hd.i_d = r.i16();
    hd.i_mo = r.i16();
    hd.i_y = r.i16();
    hd.i_h = r.i16();
    hd.i_mi = r.i16();
    hd.i_s = r.i16();
    hd.i_ms = r.i16();
    hd.St = r.i16();
    hd.hdsz = r.i16();
    hd.Ncomp = r.i16();
    hd.freq = r.i16();
    // Starts at byte 30, which is not a multiple of 4.
    hd.offs = r.u32();
    for (int16_t* f : {&hd.d_d, &hd.d_mo, &hd.d_y, &hd.d_h, &hd.d_mi, &hd.d_s, &hd.e_d, &hd.e_mo,
                       &hd.e_y, &hd.e_h, &hd.e_mi, &hd.e_s, &hd.nch})
        *f = r.i16();
    for (uint8_t& g : hd.gain) g = r.u8();
    hd.lat = r.f32();
    hd.lon = r.f32();
    hd.alt = r.i16();
    r.chars(hd.Name, sizeof hd.Name);
    r.chars(hd.ch, sizeof hd.ch);
    hd.secInBlock = r.i16();
    for (uint8_t& m : hd.misc) m = r.u8();
    assert(r.off == static_cast<size_t>(kHeadSize));
}
