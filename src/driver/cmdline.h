// keldro's command line: its arguments and its texts.
#pragma once

#include <string>
#include <vector>

// What the command line asks for.
enum class CmdOutcome {
    usage,     // no argument
    run,       // convert
    too_many,  // four or more arguments
    error,     // three arguments, neither of the last two a type switch
};

struct RunParams {
    std::string input;            // input path, backslash form
    std::string name;             // output base name
    std::string newtype = "i4";   // output type name
};

// Reads the arguments (after the program name, in backslash form).
CmdOutcome read_command_line(const std::vector<std::string>& args, const std::string& curdir, RunParams& p);

extern const char* const kUsageText;
extern const char* const kHelpText;
