#include "driver/driver.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/conversion.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "samples/convert.h"

const char* const kUsageText =
    "\nProgram for convert seismic data file\nfrom ruva-format to CSS V3.0 format\n Usage:\tKELDRO RUVA_dir "
    "[WFD_dir] [/t:datatype] \n Sample: KELDRO d:\\RUVAdir\\g55j88.rvd h:\\work\\KTV /t:i4\n where\t "
    "d:\\WFD_dir\\ - directory for output\n \t \nPress Enter";

const char* const kHelpText =
    "Usage: keldro RECORDING [OUTDIR] [/t:TYPE]\n"
    "       keldro --help | -h\n"
    "       keldro --version | -V\n"
    "\n"
    "Converts one recording of a RUVA acquisition system into the CSS 3.0 layout:\n"
    "a wfdisc index named after the recording (what follows the last '.' of its\n"
    "file name becomes wfdisk) and one sample file per channel (it becomes the\n"
    "channel's name), in OUTDIR, or next to the recording when none is given.\n"
    "OUTDIR must exist; the files there are appended to, never overwritten.\n"
    "\n"
    "  /t:TYPE   sample type: i2, i4 (the default), f4 or f8 (also /T:)\n"
    "\n"
    "Examples:\n"
    "  keldro data/g55j88.rvd out </dev/null\n"
    "  keldro /data/g55j88.rvd /tmp/ktv /t:f8 </dev/null\n"
    "  keldro g55j88.rvd /t:i2 </dev/null\n"
    "\n"
    "After a run keldro waits for one key; close its standard input (</dev/null)\n"
    "in scripts. A failed or stopped run leaves every output file as it was.\n"
    "\n"
    "Exit status: 0 converted, 1 refused or failed, 2 the recording cannot be\n"
    "opened, 251 command-line error, 128+N stopped by signal N.\n"
    "See keldro(1).\n";

bool is_type_switch(const std::string& arg) {
    return arg.size() >= 3 && arg[0] == '/' && (arg[1] == 't' || arg[1] == 'T') && arg[2] == ':';
}

std::string compose_base(const std::string& dir, const std::string& input, const std::string& curdir) {
    std::string file = file_part(input);
    std::string base;
    if (dir.find(':') != std::string::npos) {
        base = dir;
        if (base.empty() || base.back() != '\\') base += '\\';
    } else if (!dir.empty() && dir[0] == '\\') {
        base = curdir + dir;
        if (base.back() != '\\') base += '\\';
    } else {
        base = curdir + "\\" + dir + "\\";
    }
    return base + file;
}

CmdOutcome read_command_line(const std::vector<std::string>& args, const std::string& curdir, RunParams& p) {
    size_t n = args.size();
    if (n == 0) return CmdOutcome::usage;
    p.input = args[0];
    p.name = args[0];
    p.newtype = "i4";
    if (n == 1) return CmdOutcome::run;
    if (n >= 4) return CmdOutcome::too_many;
    const std::string* dir = nullptr;
    if (n == 3) {
        if (is_type_switch(args[2])) {
            p.newtype = args[2].substr(3);
            dir = &args[1];
        } else if (is_type_switch(args[1])) {
            p.newtype = args[1].substr(3);
            dir = &args[2];
        } else {
            return CmdOutcome::error;
        }
    } else if (is_type_switch(args[1])) {
        p.newtype = args[1].substr(3);
    } else {
        dir = &args[1];
    }
    if (dir) p.name = compose_base(*dir, args[0], curdir);
    return CmdOutcome::run;
}

std::string argument_form(const std::string& arg) {
    return is_type_switch(arg) ? arg : to_backslash_form(arg);
}

namespace {

// The console lines of a run's progress.
void print_event(const Event& e) {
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

    const char* typed = argv[1];
    con_print("Open inputfile %s... ", typed);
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
        return 128 + res.outcome.signal;
    default:
        con_print("%s\n", res.outcome.message.c_str());
        // The same on standard error, named so that a log of many runs says which.
        con_flush();
        std::fprintf(stderr, "keldro: %s: %s\n", res.outcome.path.empty() ? typed : res.outcome.path.c_str(),
                     res.outcome.reason.c_str());
        return 1;
    }
}
