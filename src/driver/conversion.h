// One conversion as a library call: one recording into its wfdisc line set
// and sample files. It never writes to the console and never ends the
// process; what happens is told through the progress callback and the result,
// from which keldro prints its messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recording/plan.h"
#include "recording/results.h"
#include "wfdisc/wfdisc.h"

enum class EventKind {
    input_opened,      // the recording is open
    wfdisc_opening,    // text: the wfdisc file (its lock may be waited for next)
    wfdisc_failed,     // the wfdisc file cannot be opened or locked
    wfdisc_opened,     // the wfdisc file is open and locked
    journal_restored,  // text: the journal of an interrupted run; count: files restored
    warning,           // text: one line
    data_file_opened,  // text: the recording's file name, as the data-file messages show it
    data_file_failed,  // text: the same; the sample file cannot be opened
    notice,            // text: a remark for the user's log, not part of the run's console text
};

struct Event {
    EventKind kind;
    std::string text;
    int count = 0;
};

struct ConvertRequest {
    std::string input;            // Linux path of the recording, also shown in messages
    std::string base;             // output base name in backslash form (output_base)
    // Linux folder the outputs go into ("" for next to the recording);
    // used when base is empty.
    std::string outdir;
    std::string newtype = "i4";   // i2, i4, f4 or f8
    unsigned lanes = 0;           // converting threads; 0 = as suits the machine
    const std::atomic<int>* stop = nullptr;  // a signal number here stops and undoes the run
    // The outputs are new files in a folder of the caller's own, which it
    // removes after a crash: no journal is kept and the folder is not synced
    // (the files still are, before the call returns).
    bool private_folder = false;
    // Given the recording's bytes as the conversion reads its blocks, in
    // file order (offset, bytes, count); the header and anything after the
    // last block are not passed.
    std::function<void(int64_t, const uint8_t*, size_t)> input_read;
    std::function<void(const Event&)> progress;
};

// One converted channel, as its wfdisc line describes it.
struct ChannelOutput {
    std::string name;  // channel name
    std::string path;  // sample file, Linux path
    wfdisc line;       // foff: where this run's samples start
    int64_t bytes = 0; // bytes this run appended
    // Samples of the line the recording holds: fewer than line.nsamp when it
    // is cut short, the rest being the zero words written for what it lacks.
    int64_t held = 0;
};

struct ConvertResult {
    Outcome outcome;
    std::string wfdisc_path;              // Linux path, once known
    std::vector<ChannelOutput> channels;  // walk order, once converted
    int64_t input_bytes = 0;              // length of the recording as converted
    std::string station;                  // SysName as stored (sta holds at most 6 characters of it)
};

// Converts one recording. A run that fails or is stopped leaves every output
// file as it was before; one that is killed outright is undone by the next
// run into the same names. Conversions of different recordings into
// different outputs may run at once on different threads.
ConvertResult convert_recording(const ConvertRequest& req);

// ---- Conversion into memory ----

// One recording's channels converted into memory: nothing is written, and
// the recording is refused exactly as convert_recording refuses it when
// writing next to it.
struct MemoryRequest {
    std::string input;                  // Linux path of the recording, also shown in messages
    bool headonly = false;              // the plan and the records only: no sample is read
    std::vector<std::string> channels;  // the channels converted, by name; all when empty
    unsigned lanes = 0;                 // converting threads; 0 = as suits the machine
    const std::atomic<int>* stop = nullptr;  // a signal number here stops the reading
    // Told the plan once the recording is read and checked, before any
    // sample is.
    std::function<void(const RecordingPlan&)> planned;
    // As for ConvertRequest; with headonly, only the header of every block
    // after the first is passed.
    std::function<void(int64_t, const uint8_t*, size_t)> input_read;
};

struct MemoryChannel {
    std::string name;
    wfdisc line{};  // the record "keldro RECORDING" writes for it, as i4, foff 0
    // The signed counts c = u - 32767 of every data block (converted of
    // them; the line describes the first line.nsamp), null with headonly.
    std::unique_ptr<int32_t[]> samples;
    int64_t converted = 0;
};

struct MemoryResult {
    Outcome outcome;
    RecordingPlan plan;                  // the recording as it was read
    std::string station;                 // SysName as stored
    std::vector<MemoryChannel> channels; // walk order, those asked for
    std::vector<std::string> warnings;   // what keldro warns of on the console, one line each
};

// Reads one recording into memory. Several reads may run at once on
// different threads.
MemoryResult read_recording(const MemoryRequest& req);
