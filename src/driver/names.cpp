/*
 * Derives output names from the recording's name by two routes. output_base joins folder and file
 * name in backslash form, while output_path leaves the folder as a Linux path and converts only
 * the file name. Both pass the file name through backslash form.
 */
#include "driver/names.h"

#include "platform/paths.h"

bool is_type_switch(const std::string& arg) {
    return arg.size() >= 3 && arg[0] == '/' && (arg[1] == 't' || arg[1] == 'T') && arg[2] == ':';
}

std::string argument_form(const std::string& arg) {
    return is_type_switch(arg) ? arg : to_backslash_form(arg);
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

std::string output_base(const std::string& input, const std::string& outdir, const std::string& curdir) {
    std::string in = argument_form(input);
    return outdir.empty() ? in : compose_base(to_backslash_form(outdir), in, curdir);
}

std::string output_file_part(const std::string& input) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
    return to_backslash_form(input.substr(input.rfind('/') + 1));
}

std::string output_path(const std::string& input, const std::string& outdir,
                        const std::string& ext) {
    std::string folder = outdir.empty() ? input.substr(0, input.rfind('/') + 1) : outdir;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + native_file_name(with_extension(output_file_part(input), ext));
}
