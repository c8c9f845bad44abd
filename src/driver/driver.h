// The command line and the run driver.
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

// An argument whose first three characters are "/t:" in any case.
bool is_type_switch(const std::string& arg);

// Output base name from the output directory argument `dir` and the input
// path `input`, both in backslash form, against the current-directory string.
std::string compose_base(const std::string& dir, const std::string& input, const std::string& curdir);

// Reads the arguments (after the program name, in backslash form).
CmdOutcome read_command_line(const std::vector<std::string>& args, const std::string& curdir, RunParams& p);

// An argument as typed brought into backslash form; type switches stay as typed.
std::string argument_form(const std::string& arg);

// The whole run; returns the exit status.
int keldro_main(int argc, char** argv);

extern const char* const kUsageText;
