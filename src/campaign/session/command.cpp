#include "campaign/session/command.h"

#include "campaign/session/session.h"

#include <cstdio>

namespace campaign {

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
        status = e.what()[0] ? fail(e.what(), e.status) : e.status;
    } catch (const DbError& e) {
        const int now = opt.stop ? opt.stop->load() : sig;
        status = fail(e.what(), now ? 128 + now : 1);
    }
    return nullptr;
}

int with_session(const SessionOptions& opt, const std::function<int(Session&)>& f) {
    int status = 0;
    std::unique_ptr<Session> session = open_session(opt, status);
    if (!session) return status;
    try {
        return f(*session);
    } catch (const DbError& e) {
        const int sig = opt.stop ? opt.stop->load() : 0;
        return fail(e.what(), sig ? 128 + sig : 1);
    }
}

int with_database(const std::string& root, const std::function<int(Db&)>& f) {
    SessionOptions opt;
    opt.root = root;
    return with_session(opt, [&f](Session& s) { return f(s.db()); });
}

}  // namespace campaign
