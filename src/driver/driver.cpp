#include "driver/driver.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "recording/layout.h"
#include "recording/results.h"
#include "samples/convert.h"
#include "samples/data_pass.h"
#include "wfdisc/header_pass.h"

const char* const kUsageText =
    "\nProgram for convert seismic data file\nfrom ruva-format to CSS V3.0 format\n Usage:\tKELDRO RUVA_dir "
    "[WFD_dir] [/t:datatype] \n Sample: KELDRO d:\\RUVAdir\\g55j88.rvd h:\\work\\KTV /t:i4\n where\t "
    "d:\\WFD_dir\\ - directory for output\n \t \nPress Enter";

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

// Ends a failed run: every output file goes back to what it was.
int fail_run(OutSet& out) {
    out_rollback(out);
    if (int sig = stop_requested()) {
        con_print("Stopped by signal %d (%s): the output files are as they were before the run\n", sig,
                  strsignal(sig));
        return 128 + sig;
    }
    return 1;
}

}  // namespace

int keldro_main(int argc, char** argv) {
    // --help and --version alone answer without a run and without the wait.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::string text = kUsageText;
        const std::string prompt = "Press Enter";
        if (text.size() >= prompt.size() && text.compare(text.size() - prompt.size(), prompt.size(), prompt) == 0)
            text.resize(text.size() - prompt.size());
        if (text.empty() || text.back() != '\n') text += '\n';
        con_print("%s", text.c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        con_print("keldro %s\n", KELDRO_VERSION);
        return 0;
    }
    std::string curdir = current_directory();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argument_form(argv[i]));

    RunParams p;
    CmdOutcome outcome = read_command_line(args, curdir, p);
    if (outcome == CmdOutcome::usage) {
        con_print("%s", kUsageText);
        con_getch();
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

    const char* typed = argv[1];
    con_print("Open inputfile %s... ", typed);
    InFile rfile;
    rfile.name = typed;
    std::string native;
    if (!to_native(p.input, native) || in_open(native, rfile) != 0) {
        con_print("FILE %s OPEN ERROR !", typed);
        con_getch();
        return 2;
    }
    con_print("Ok\n");

    stop_signals_install();
    OutSet out;
    CmnPrm ds;
    if (work_zagl(rfile, &ds, p.name, p.newtype, out) != 0) return fail_run(out);
    if (work_dat(rfile, &ds, p.name, p.newtype, out) != 0) return fail_run(out);
    int bad = 0;
    int r = out_sync(out, &bad);
    if (r != 0) {
        con_sys_error("write", out.files[static_cast<size_t>(bad)].path, -r);
        return fail_run(out);
    }
    if (stop_requested()) return fail_run(out);
    out_close(out);
    stop_signals_restore();

    con_print("\nProgram completed sucsessful");
    in_close(rfile);
    con_getch();
    return 0;
}
