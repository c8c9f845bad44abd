// One conversion as a library call: one recording into its wfdisc line set
// and sample files. It never writes to the console and never ends the
// process; what happens is told through the progress callback and the result,
// from which keldro prints its messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
