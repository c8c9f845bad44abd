// The output-name rules: how keldro names a run's outputs after the
// recording and the output folder, in backslash form, and the same names as
// Linux paths.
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

// The file name of recording `input` (Linux path) in backslash form: the file
// part of every base name composed for it, which with_extension turns into
// the output file names.
std::string output_file_part(const std::string& input);

// Linux path of the output with extension `ext` of recording `input` (Linux
// path) in folder `outdir` (Linux path, "" for next to the recording): the
// file name output_base gives it, in that folder as it is written.
std::string output_path(const std::string& input, const std::string& outdir,
                        const std::string& ext);
