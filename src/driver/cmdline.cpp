/*
 * Holds the two texts and sorts the arguments into recording, output folder and sample type by
 * their number and by which of them is a type switch. The type name and the paths are passed on
 * without being checked here.
 */
#include "driver/cmdline.h"

#include "driver/names.h"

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

CmdOutcome read_command_line(const std::vector<std::string>& args, const std::string& curdir, RunParams& p) {
    size_t n = args.size();
    if (n == 0) return CmdOutcome::usage;
    // The input and name are set before the argument count is judged. Without an output folder the
    // name stays the input path.
    p.input = args[0];
    p.name = args[0];
    p.newtype = "i4";
    if (n == 1) return CmdOutcome::run;
    if (n >= 4) return CmdOutcome::too_many;
    const std::string* dir = nullptr;
    if (n == 3) {
        // The last argument is tried first, so with two switches the last gives the type and the
        // other is taken as the folder. substr(3) drops the "/t:": "/t:f8" gives "f8".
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
    // Only a given folder changes the base name; `curdir` serves to compose it.
    if (dir) p.name = compose_base(*dir, args[0], curdir);
    return CmdOutcome::run;
}
