// keldro-batch serve: the campaign as the FDSN web services dataselect,
// station and availability, under their standard paths, over cpp-httplib.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace campaign {

struct ServeOptions {
    std::string root;                    // OUTROOT
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT; port 0 takes a free one
    std::string network, location;       // codes of channels the station table gives none
    int record_length = 4096;
    int64_t max_samples = 500'000'000;   // per dataselect answer
    int threads = 8;                     // worker threads
    int max_connections = 64;            // open connections: at work and waiting for a worker
    int read_timeout = 10;               // seconds a read may wait
    size_t max_body = 1 << 20;           // bytes of a POST body
    std::string auth;                    // htdigest password file, "" for none
    std::string log;                     // access log, "" for standard error
    const std::atomic<int>* stop = nullptr;
};

// Serves until a stop signal; prints the address it listens on first.
// Status 0 after a signal (the answers in flight finished), 1 when it
// cannot start, 2 for a wrong option.
int run_serve(const ServeOptions& opt);

}  // namespace campaign
