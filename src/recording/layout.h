// The recording file: configuration block and block header records.
//
// The records mirror the file's packed little-endian layout field by field;
// they are filled by decoding bytes explicitly, never by reading a byte image
// into a structure.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed positions in the recording file.
constexpr int64_t kConfigOffset = 3072;  // configuration block
constexpr size_t kConfigSize = 1025;
constexpr int64_t kFirstBlock = 4608;    // header of the first block
constexpr int64_t kHeadSize = 256;       // every block header
constexpr int64_t kMinFileSize = kFirstBlock + kHeadSize;

struct SysPrm {       // 33 bytes
    int16_t Freq;
    int16_t Tpos;
    int16_t Tpre;
    int16_t Ntrig;
    int16_t Tlim;
    int16_t Tset_h;
    int16_t Tset_m;
    int16_t Tset_s;
    int8_t N_ch;
    int8_t chan[16];
};

struct Group {        // 60 bytes
    char Type[40];
    int16_t Freq;
    int8_t Gain;
    int8_t N_ch;
    int8_t chan[16];
};

struct Stream {       // 21 bytes
    int8_t Type;
    int8_t iRec_len;
    int16_t iFile_size;
    int8_t N_ch;
    int8_t chan[16];
};

struct date {         // 4 bytes
    int16_t da_year;
    int8_t da_day;
    int8_t da_mon;
};

struct Time {         // 6 bytes
    uint8_t ti_min;
    uint8_t ti_hour;
    uint8_t ti_hund;
    uint8_t ti_sec;
    uint8_t ti_ms;
    uint8_t ti_hlth;
};

struct Scedule {      // 56 bytes
    date da_on;
    Time ti_on;
    int16_t iDuration;
    int16_t iRepeate;
    int16_t iDelay;
    char sCalib[40];
};

struct ChPrm {        // 24 bytes
    int8_t glob_stat;
    char name[8];
    int8_t alg_stat;
    float STA;
    float LTA;
    float KOEF;
    int16_t WEIGTH;
};

struct CmnPrm {       // 1025 bytes
    uint16_t CS;
    int16_t hd_len;
    int16_t data_offs;
    char SysType[64];
    char SysName[8];
    float lat;
    float lon;
    float alt;
    int8_t N_ch;
    int8_t N_grp;
    int8_t N_sced;
    int8_t N_str;
    SysPrm sysprm;
    Group grp[6];
    Stream str[2];
    Scedule sced[2];
    ChPrm prm[16];
};

struct Head_rec {     // 256 bytes
    uint16_t label[4];
    int16_t i_d;
    int16_t i_mo;
    int16_t i_y;
    int16_t i_h;
    int16_t i_mi;
    int16_t i_s;
    int16_t i_ms;
    int16_t St;
    int16_t hdsz;
    int16_t Ncomp;
    int16_t freq;
    uint32_t offs;
    int16_t d_d, d_mo, d_y, d_h, d_mi, d_s;
    int16_t e_d, e_mo, e_y, e_h, e_mi, e_s;
    int16_t nch;
    uint8_t gain[16];
    float lat;
    float lon;
    int16_t alt;
    char Name[4];
    char ch[16];
    int16_t secInBlock;
    uint8_t misc[148];
};

// Fill the records from the bytes as stored in the file (kConfigSize and
// kHeadSize bytes).
void decode_cmnprm(const uint8_t* bytes, CmnPrm& ds);
void decode_head_rec(const uint8_t* bytes, Head_rec& hd);
