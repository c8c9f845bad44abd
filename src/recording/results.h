// Outcome of a conversion step: what went wrong, in words the user is shown.
#pragma once

#include <string>

// Result of check_recording and of make_recording_plan for a refused recording.
constexpr int kRefused = 1;

enum class Status {
    ok,
    refused,             // the recording or an output name fails a check; nothing was written
    cannot_open_input,   // the recording cannot be opened
    cannot_open_output,  // an output file cannot be opened
    io_error,            // a file cannot be read or written (`err` holds the errno)
    stopped,             // a stop was requested (`signal` holds its number)
};

struct Outcome {
    Status status = Status::ok;
    std::string message;  // one line without line end ("" for ok)
    std::string path;     // the file concerned, Linux form, if any
    std::string reason;   // what is wrong with it, in a few words
    int err = 0;          // errno, if any
    int signal = 0;       // for stopped

    bool good() const { return status == Status::ok; }
};

// "Cannot <verb> <path>: <system's reason>".
Outcome sys_failure(Status status, const char* verb, const std::string& path, int err);
// "Cannot <verb> <path>: <reason>".
Outcome failure(Status status, const char* verb, const std::string& path, const std::string& reason);
// A refusal whose message is not of the "Cannot" form.
Outcome refusal(const std::string& message, const std::string& path, const std::string& reason);
