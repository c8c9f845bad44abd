// Synthetic recording writer.
//
// Builds a recording file from a short description. Every field is written at
// its absolute file offset from constants of its own; nothing here shares code
// with the converter's decoder, so a layout mistake on either side shows up as
// a test failure instead of cancelling out. Areas the converter never reads
// are filled with non-zero bytes so that a read from the wrong place shows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ruvagen {

// Sample patterns. Every pattern is a pure function of (channel number,
// sample index within that channel's stream of samples), see sample_value().
enum class Wave {
    sine,  // a sine per channel, period and amplitude depending on the channel
    ramp,  // (index * 7919 + channel * 4099) mod 65536: covers the whole 0..65535 range
    tone,  // 32767 + A sin(2 pi F index / rate) rounded, every channel: RecordingDesc's tone
};

// The tone wave: F Hz and A counts about the word 32767.
struct Tone {
    double hz = 1, amplitude = 1000;
};

struct GroupDesc {
    int freq = 100;              // grp[g].Freq (int16)
    std::vector<int> chans;      // grp[g].chan, N_ch = chans.size()
    int n_ch_override = -1000;   // if > -1000: raw int8 stored as N_ch instead of chans.size()
};

// What the headers after the first one hold in their start fields.
enum class LaterDates {
    stamps,   // the time each block starts at: the first block's plus b x rec_len, plus jumps and drift
    shifted,  // other dates than the first's (each field + 1 + b % 13), which no recorder writes
};

// From block `block` on, the stamps run `seconds` ahead of the blocks'
// positions (added to the jumps before it): a clock jump, or with a positive
// value a pause of the recorder between two blocks.
struct StampJump {
    int64_t block = 0;
    int seconds = 0;
};

// Position written into every block header (lat, lon as float32, alt as
// int16); each block's lat and lon are moved by up to `noise` degrees, a
// pure function of the block number.
struct Position {
    double lat = 0, lon = 0;
    int alt = 0;
    double noise = 0;
};

// Samples [from, from + count) of the channel with number `chan` (indices
// over the whole recording) holding `value` instead of the wave: a flat or
// clipped stretch.
struct Held {
    int chan = 0;
    int64_t from = 0, count = 0;
    uint16_t value = 0;
};

// A station's clock against which its sample clock drifts: the stamps run
// `offset` seconds ahead of the samples' times at epoch second `epoch`, and
// gain `ppm` microseconds per second of sample time from there. Consecutive
// recordings of one station given one clock carry one clock.
struct Clock {
    double ppm = 0;
    double offset = 0;
    int64_t epoch = 0;
};

struct RecordingDesc {
    std::string station = "KTV";     // SysName, at most 8 bytes written raw (NUL-padded)
    std::vector<GroupDesc> groups;   // grp[0..]; N_grp = groups.size() (at most 6 written)
    int n_grp_override = -1000;      // if > -1000: raw int8 stored as N_grp
    std::vector<int> stream;         // str[1].chan; str[1].N_ch = stream.size()
    int stream_n_ch_override = -1000;
    int rec_len = 2;                 // str[1].iRec_len (int8)
    int file_size = 0;               // str[1].iFile_size (int16)
    int tlim = 0;                    // sysprm.Tlim (int16)
    std::vector<std::string> names;  // prm[c].name for c = 0..; missing entries get "C<c>"
    // Start of the first block (int16 fields of the first block header).
    int year = 2000, month = 3, day = 1, hour = 0, minute = 0, second = 0, ms = 0;
    int64_t blocks = 1;              // whole blocks written
    int64_t cut = 0;                 // bytes removed from the end of the file (0 = none)
    Wave wave = Wave::sine;
    Tone tone;                       // of Wave::tone
    LaterDates later = LaterDates::stamps;
    std::vector<StampJump> jumps;    // in block order
    double drift = 0;                // seconds the stamps gain per block, written in whole seconds
    Clock clock;                     // the station's clock (none: ppm and offset 0)
    bool position = false;           // write `pos` into the headers (filler there otherwise)
    Position pos;
    std::vector<Held> held;          // later stretches win where they cross
};

// Seconds the stamp of block b runs ahead of its position: the jumps up to
// it plus the drift and the clock's offset at the block's time, rounded down
// to whole seconds as a recorder writes its stamps.
int64_t stamp_offset(const RecordingDesc& desc, int64_t b);

// Seconds the clock runs ahead of the sample clock at epoch second t, not rounded.
double clock_offset(const Clock& c, double t);

// Epoch second of the first block's start fields (the ms field left out).
int64_t start_second(const RecordingDesc& desc);

// Latitude and longitude written into the header of block b.
std::pair<float, float> block_position(const RecordingDesc& desc, int64_t b);

// The channels of the selected groups in walk order: groups (ascending index)
// all of whose channels occur in the stream, each group's channels in list order.
// Computed here independently of the converter.
// A group is selected when the number of matching (stream entry, group entry)
// pairs equals its channel count, which for lists without repeats means "all
// of its channels occur in the stream"; a group without channels is selected
// and carries nothing. Only the first 6 groups and the first 16 entries of
// each list are considered (that is all the file holds). The raw overrides
// are not looked at: the sample layout always follows the vectors.
struct WalkEntry {
    int group;
    int chan;   // channel number
    int freq;
};
std::vector<WalkEntry> walk_order(const RecordingDesc& desc);

// Bytes of one block: 256-byte header plus the runs of every walked channel.
int64_t block_bytes(const RecordingDesc& desc);

// Total file size that write_file()/build() produce.
int64_t file_bytes(const RecordingDesc& desc);

// Value of sample `index` (0-based, counted over the whole recording) of the
// channel with number `chan` sampled at `rate` Hz (which only the tone uses).
uint16_t sample_value(Wave wave, int chan, int64_t index, const Tone& tone = {}, int rate = 100);
// ... with the recording's held stretches.
uint16_t sample_value(const RecordingDesc& desc, int chan, int64_t index);

// The whole recording in memory.
std::vector<uint8_t> build(const RecordingDesc& desc);

// Streams the recording to `path` (for large files). Returns 0, or -1 with errno set.
int write_file(const RecordingDesc& desc, const std::string& path);

// Name of channel c as written into prm[c].name.
std::string channel_name(const RecordingDesc& desc, int c);

// File offset of the first block header; the configuration block and the
// filler before it take the bytes in front of it.
constexpr int64_t first_block_offset = 4608;

// Number of whole blocks (at least 1) that brings the file closest to `bytes`.
int64_t blocks_for_size(const RecordingDesc& desc, int64_t bytes);

// Small multi-group demo: station "KTV"; group 0 at 100 Hz {0,1,2} named
// SHZ, SHN, SHE; group 1 at 100 Hz {3} named BHZ; group 2 at 50 Hz {4,5},
// skipped because channel 5 is not in the stream; stream {0,1,2,3};
// rec_len 2, start 2026-03-01 12:00:00, 30 blocks.
RecordingDesc sample_preset();

// Benchmark recording: one group of 16 channels 0..15 at 250 Hz named
// CH00..CH15, stream 0..15, rec_len 2, blocks chosen for about `bytes`.
RecordingDesc bench_preset(int64_t bytes);

}  // namespace ruvagen
