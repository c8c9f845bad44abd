/*
 * Turns the raw arguments into one conversion and an exit status. The arguments are parsed into
 * RunParams and checked, signals are tied to a local stop flag, and convert_recording does the
 * work while reporting through a callback. Its events become console lines, except notices, which
 * go to standard error. The status in the result then picks the closing message and the exit
 * status. Console text is flushed before each write to standard error, so the two streams keep
 * their order when they share a terminal or log.
 */
#include "driver/driver.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "driver/conversion.h"
#include "driver/names.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "samples/convert.h"

namespace {

// The console lines of a run's progress.
void print_event(const Event& e) {
    // Some console lines are built from two events. The wfdisc_opening text ends without a
    // newline, and wfdisc_opened or wfdisc_failed completes it; input_opened likewise completes
    // the line keldro_main began. Changing a newline here therefore means checking the partner
    // event too.
    switch (e.kind) {
    case EventKind::input_opened:
        con_print("Ok\n");
        break;
    case EventKind::wfdisc_opening:
        con_print("Open wfd-file: %s ... ", e.text.c_str());
        break;
    case EventKind::wfdisc_failed:
        con_print(" ERROR\n");
        break;
    case EventKind::wfdisc_opened:
        con_print("Ok\nCreate WFDisc file.\n");
        break;
    case EventKind::journal_restored:
        con_print("Restored %d output files of an interrupted run from %s\n", e.count, e.text.c_str());
        break;
    case EventKind::warning:
        con_print("Warning: %s\n", e.text.c_str());
        break;
    // Data files have no separate opening event, so the attempt and its outcome are printed
    // together, here and in the failed case.
    case EventKind::data_file_opened:
        con_print("Open data-file: %s ... ", e.text.c_str());
        con_print("Ok\n");
        con_print("Create data-file: %s.\n", e.text.c_str());
        break;
    case EventKind::data_file_failed:
        con_print("Open data-file: %s ... ", e.text.c_str());
        con_print("ERROR\n");
        break;
    case EventKind::notice:
        break;
    }
}

}  // namespace

int keldro_main(int argc, char** argv) {
    // --help and --version (-h, -V) alone answer without a run and without the wait.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        con_print("%s", kHelpText);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        con_print("keldro %s\n", KELDRO_VERSION);
        return 0;
    }
    std::string curdir;
    // A failure here is only remembered. Help for usage and the argument errors are still given
    // without a current folder, and the run is refused later, just before any file is opened.
    bool have_curdir = current_directory(curdir);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argument_form(argv[i]));

    RunParams p;
    CmdOutcome outcome = read_command_line(args, curdir, p);
    if (outcome == CmdOutcome::usage) {
        con_print("%s", kUsageText);
        // A signal that ends this wait ends the program as it would have.
        if (con_getch() == -2 && con_wait_signal() != 0) return 128 + con_wait_signal();
        return 0;
    }
    con_print("\nProgram for convert seismic data file\n");
    if (outcome == CmdOutcome::too_many) {
        con_print("\n Too many parameters in command string!");
        return -5;
    }
    if (outcome == CmdOutcome::error) {
        con_print("\nError in command string!");
        return -5;
    }
    // A width of 0 marks an unknown type name. Testing it here rejects the run before the
    // recording is opened or any output is touched.
    if (sample_width(p.newtype) == 0) {
        con_print("\nUnknown data type \"%s\": use i2, i4, f4 or f8", con_visible(p.newtype).c_str());
        return -5;
    }
    // Relative names would resolve against whatever the removed folder's
    // place now holds.
    if (!have_curdir) {
        con_print("Cannot use the current folder: it has been removed\n");
        con_flush();
        std::fprintf(stderr, "keldro: cannot use the current folder: it has been removed\n");
        return 1;
    }

    // Messages show the recording as the user typed it, not in the backslash form that went into
    // args. The line printed next stays open until input_opened adds its "Ok" or the open error is
    // printed after it.
    const char* typed = argv[1];
    con_print("Open inputfile %s... ", typed);
    // The request holds only a pointer to this flag, and the signal code is given the same object,
    // so it must stay alive for the whole convert_recording call.
    std::atomic<int> stop{0};
    stop_signals_install(stop);
    ConvertRequest req;
    req.base = p.name;
    req.newtype = p.newtype;
    req.stop = &stop;
    req.progress = [typed](const Event& e) {
        if (e.kind == EventKind::notice) {
            con_flush();
            std::fprintf(stderr, "keldro: %s: warning: %s\n", typed, e.text.c_str());
        } else {
            print_event(e);
        }
    };
    ConvertResult res;
    // A path that cannot be mapped to a Linux one never reaches the conversion. It is reported as
    // an input that cannot be opened, and so shares that message and exit status 2.
    if (to_native(p.input, req.input)) {
        res = convert_recording(req);
    } else {
        res.outcome.status = Status::cannot_open_input;
    }
    switch (res.outcome.status) {
    case Status::ok:
        con_print("\nProgram completed sucsessful");
        // Everything is committed: a signal that ends the wait changes nothing.
        con_getch();
        return 0;
    case Status::cannot_open_input:
        con_print("FILE %s OPEN ERROR !", typed);
        // Why, for logs of many runs: the console line does not say.
        con_flush();
        std::fprintf(stderr, "keldro: %s: %s\n", typed,
                     res.outcome.err ? std::strerror(res.outcome.err) : "not a regular file");
        con_getch();
        return 2;
    case Status::stopped:
        con_print("Stopped by signal %d (%s): the output files are as they were before the run\n",
                  res.outcome.signal, strsignal(res.outcome.signal));
        // This follows the shell convention for a process ended by a signal: SIGINT, number 2,
        // gives 130.
        return 128 + res.outcome.signal;
    default:
        con_print("%s\n", res.outcome.message.c_str());
        // The same on standard error, named so that a log of many runs says which.
        con_flush();
        // Failures not tied to a particular file leave the path empty, and the recording's name
        // then stands in for it.
        std::fprintf(stderr, "keldro: %s: %s\n", res.outcome.path.empty() ? typed : res.outcome.path.c_str(),
                     res.outcome.reason.c_str());
        return 1;
    }
}
