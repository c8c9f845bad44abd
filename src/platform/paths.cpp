#include "platform/paths.h"

#include <unistd.h>

#include <cctype>
#include <vector>

std::string current_directory() {
    std::string path = "C:\\";
    std::vector<char> buf(256);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (buf.size() > (1u << 20)) return path;  // no usable working directory
        buf.resize(buf.size() * 2);
    }
    std::string cwd(buf.data());
    for (size_t i = 1; i < cwd.size(); ++i) path += cwd[i] == '/' ? '\\' : cwd[i];
    return path;
}

std::string to_backslash_form(const std::string& arg) {
    std::string out;
    size_t i = 0;
    if (!arg.empty() && arg[0] == '/') {
        out = "C:\\";
        i = 1;
    }
    for (; i < arg.size(); ++i) out += arg[i] == '/' ? '\\' : arg[i];
    return out;
}

bool to_native(const std::string& name, std::string& native) {
    native.clear();
    std::string rest = name;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        if (name[0] != 'C' && name[0] != 'c') return false;
        rest = name.substr(2);
    }
    for (char c : rest) native += c == '\\' ? '/' : c;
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

std::string with_extension(const std::string& name, const std::string& ext) {
    size_t slash = name.rfind('\\');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return name + "." + ext;
    return name.substr(0, dot + 1) + ext;
}
