// Stop requests for the executables: every catchable signal whose default is
// to end the process sets a flag instead, so that a run can undo its output
// before it ends. A closed standard output and the file-size limit turn into
// write errors instead of signals.
#pragma once

#include <atomic>

// Installs the handlers; `flag` receives the number of the signal that arrived.
void stop_signals_install(std::atomic<int>& flag);
