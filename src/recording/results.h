// Results of the two passes.
#pragma once

constexpr int kWfdOpenError = -2;   // the wfdisc file cannot be opened
constexpr int kRefused = -3;        // the recording fails a check; nothing was opened
constexpr int kIoError = -4;        // an input or output file cannot be read or written
constexpr int kDataOpenError = -7;  // a sample file cannot be opened
constexpr int kStopped = -9;        // a stop signal arrived
