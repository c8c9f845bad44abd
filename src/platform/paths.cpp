/*
 * Translates names between Linux bytes and the drive-and-backslash form, one byte at a time. Names
 * on the way out pass through put_linux_byte and names on the way back through linux_bytes; the
 * two must undo each other, so an escape added to one needs its match in the other. No state is
 * kept between calls.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

namespace {

// One byte of a Linux name in backslash form.
void put_linux_byte(std::string& out, char c) {
    // The name "a:b\c" becomes "a/cb/bc", and linux_bytes turns that back into "a:b\c".
    if (c == '/')
        out += '\\';
    else if (c == '\\')
        out += "/b";
    else if (c == ':')
        out += "/c";
    else
        out += c;
}

// Backslash-form text back to Linux bytes, from `i` on.
std::string linux_bytes(const std::string& text, size_t i) {
    std::string out;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            out += '/';
        } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == 'b' || text[i + 1] == 'c')) {
            out += text[i + 1] == 'b' ? '\\' : ':';
            ++i;
        } else {
            // A '/' that starts no escape is kept as it stands.
            out += c;
        }
    }
    return out;
}

}  // namespace

bool current_directory(std::string& curdir) {
    curdir = "C:\\";
    std::vector<char> buf(256);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return false;  // no usable working directory
        // The buffer doubles for as long as getcwd reports it too small.
        buf.resize(buf.size() * 2);
    }
    std::string cwd(buf.data());
    // A folder removed while we stand in it may still be reported by name.
    struct stat st;
    // getcwd can name an unreachable folder without a leading '/'; such a name has no place below
    // "C:\".
    if (cwd.empty() || cwd[0] != '/' || ::stat(".", &st) != 0 || st.st_nlink == 0) return false;
    for (size_t i = 1; i < cwd.size(); ++i) put_linux_byte(curdir, cwd[i]);
    return true;
}

std::string to_backslash_form(const std::string& arg) {
    std::string out;
    size_t i = 0;
    if (!arg.empty() && arg[0] == '/') {
        out = "C:\\";
        i = 1;
    }
    for (; i < arg.size(); ++i) put_linux_byte(out, arg[i]);
    return out;
}

bool to_native(const std::string& name, std::string& native) {
    native.clear();
    size_t from = 0;
    // A Linux name "C:x" arrives here as "C/cx", so its colon is not taken for a drive.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        if (name[0] != 'C' && name[0] != 'c') return false;
        from = 2;
    }
    native = linux_bytes(name, from);
    // Both "" and "C:" end up here and mean the working directory.
    if (native.empty()) native = ".";
    return true;
}

std::string native_or_self(const std::string& name) {
    std::string native;
    return to_native(name, native) ? native : name;
}

std::string file_part(const std::string& name) {
    size_t slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string native_file_name(const std::string& part) { return linux_bytes(part, 0); }

std::string with_extension(const std::string& name, const std::string& ext) {
    size_t slash = name.rfind('\\');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    // A dot in a folder's name does not count: "C:\a.b\rec" gets the extension appended.
    if (dot == std::string::npos || dot < start) return name + "." + ext;
    return name.substr(0, dot + 1) + ext;
}
