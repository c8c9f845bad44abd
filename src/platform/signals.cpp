#include "platform/signals.h"

#include <csignal>
#include <cstring>
#include <vector>

namespace {

std::atomic<int>* g_flag = nullptr;

void on_stop(int sig) {
    if (g_flag) g_flag->store(sig);
}

// Signals whose default action ends the process and that come from outside
// it (not faults of the process's own code).
std::vector<int> stop_signals() {
    std::vector<int> sigs = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                             SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigs.push_back(s);
    return sigs;
}

}  // namespace

void stop_signals_install(std::atomic<int>& flag) {
    static_assert(std::atomic<int>::is_always_lock_free);
    g_flag = &flag;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait for a lock ends on a signal
    for (int s : stop_signals()) sigaction(s, &sa, nullptr);
    // A closed standard output makes writes to it fail instead of ending the
    // run; a file over the size limit makes its write fail with EFBIG.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}
