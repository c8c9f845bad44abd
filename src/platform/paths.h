// File names: the converter composes its names in drive-and-backslash form
// ("C:\DATA\OUT\REC.rvd"). On Linux, drive C stands for the root of the file
// system; these functions translate between the two forms.
//
// The translation is exact both ways for every Linux name: a '\' or ':' that
// is part of a Linux file name is held as "/b" or "/c" in the backslash form
// (a '/' never stands for itself there), so that it is neither a separator
// nor a drive and comes back byte for byte.
#pragma once

#include <string>

// "C:\" followed by the working directory below the root, each '/' turned
// into '\' ("C:\" alone at the root). Returns false when the working
// directory cannot be named (it has been removed), with `curdir` "C:\".
bool current_directory(std::string& curdir);

// Brings an argument typed in Linux form into backslash form: every '/'
// becomes '\', and a leading '/' (an absolute path) becomes "C:\".
std::string to_backslash_form(const std::string& arg);

// Maps a backslash-form name back to a Linux path: "C:\rest" to "/rest",
// "C:rest" to "rest" relative to the working directory, every '\' to '/'.
// Returns false (and leaves `native` empty) for a name on any other drive,
// which cannot be opened here.
bool to_native(const std::string& name, std::string& native);

// Display form of a backslash-form name: its Linux path, or the name itself
// when it has none.
std::string native_or_self(const std::string& name);

// Everything behind the last backslash of `name`, or all of it.
std::string file_part(const std::string& name);

// A file part (no separator) as the Linux file name it stands for.
std::string native_file_name(const std::string& part);

// The name with what follows the last '.' of its file part replaced by
// `ext`; when the file part holds no '.', "." and `ext` are appended.
std::string with_extension(const std::string& name, const std::string& ext);
