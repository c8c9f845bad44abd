/*
 * Gives commands their common frame: it opens a session, runs a function on it and turns refusals
 * and database errors into a message and an exit status. with_database and open_read_session fill
 * in default options and go through with_session and open_session. It also writes text of doubtful
 * encoding into JSON reports and names signals.
 */
#include "campaign/session/command.h"

#include "campaign/session/session.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace campaign {

namespace {

// Whether `s` is well-formed UTF-8.
bool utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence's length: 0xC3 >> 5 is 6, so two bytes. A continuation
        // byte in this place, such as 0x80, gives 0 and ends the check.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

}  // namespace

int fail(const std::string& message, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "keldro-batch: %s\n", message.c_str());
    return status;
}

std::unique_ptr<Session> open_session(const SessionOptions& opt, int& status) {
    const int sig = [&] { return opt.stop ? opt.stop->load() : 0; }();
    try {
        auto session = std::make_unique<Session>(opt);
        // A read session tells what it found as warnings; a writing one what
        // its recovery did, before the command's own lines.
        for (const std::string& line : session->told()) {
            if (opt.use == Use::read)
                fail("warning: " + line);
            else
                std::printf("%s\n", line.c_str());
        }
        return session;
    } catch (const SessionRefused& e) {
        // A refusal without a message prints nothing and only passes its status on.
        status = e.what()[0] ? fail(e.what(), e.status) : e.status;
    } catch (const DbError& e) {
        const int now = opt.stop ? opt.stop->load() : sig;
        status = fail(e.what(), now ? 128 + now : 1);
    }
    return nullptr;
}

std::unique_ptr<Session> open_read_session(const std::string& root, int& status) {
    SessionOptions opt;
    opt.root = root;
    return open_session(opt, status);
}

int with_session(const SessionOptions& opt, const std::function<int(Session&)>& f) {
    int status = 0;
    std::unique_ptr<Session> session = open_session(opt, status);
    if (!session) return status;
    try {
        return f(*session);
    } catch (const DbError& e) {
        // A database error after a stop signal counts as the interruption: signal 2 gives status
        // 130, as shells report it.
        const int sig = opt.stop ? opt.stop->load() : 0;
        return fail(e.what(), sig ? 128 + sig : 1);
    }
}

int with_database(const std::string& root, const std::function<int(Db&)>& f) {
    SessionOptions opt;
    opt.root = root;
    return with_session(opt, [&f](Session& s) { return f(s.db()); });
}


void put_text(nlohmann::json& obj, const std::string& key, const std::string& text) {
    if (utf8(text)) {
        obj[key] = text;
        return;
    }
    // dump writes U+FFFD for the bad bytes, and parsing that JSON text gives the plain string
    // back. The bytes 'a' and 0xFF also give "61ff" under the _hex key.
    obj[key] = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    obj[key] = nlohmann::json::parse(obj[key].get<std::string>());
    std::string hex;
    for (unsigned char c : text) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    obj[key + "_hex"] = hex;
}

std::string signal_name(int sig) {
    // glibc returns the name without its prefix, "INT" for 2, and null for a number it does not
    // know.
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace campaign
