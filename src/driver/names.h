// The output-name rules: how keldro names a run's outputs after the
// recording and the output folder, in backslash form.
#pragma once

#include <string>

// An argument whose first three characters are "/t:" in any case.
bool is_type_switch(const std::string& arg);

// An argument as typed brought into backslash form; type switches stay as typed.
std::string argument_form(const std::string& arg);

// Output base name from the output directory argument `dir` and the input
// path `input`, both in backslash form, against the current-directory string.
std::string compose_base(const std::string& dir, const std::string& input, const std::string& curdir);

// The output base name of a recording (Linux path) written into folder
// `outdir` (Linux path, "" for next to the recording), by the command line's
// composition rules against the current-directory string `curdir`.
std::string output_base(const std::string& input, const std::string& outdir, const std::string& curdir);
