/*
 * Answers FDSN dataselect, station and availability requests over HTTP and logs each answer. The
 * server's setup checks the options, opens the password file, log and archive, then binds the
 * port, registers the routes and runs the listener until a stop flag is seen. A worker from a
 * bounded pool takes a connection, and its handler gets the current archive state, reads the
 * parameters and fills the response; dataselect bodies are streamed after the handler has
 * returned. A thread-local record carries the start time and the streamed byte count from the
 * first hook of a request to the logger.
 */
#include "campaign/serve/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "campaign/serve/access_log.h"
#include "campaign/serve/archive.h"
#include "campaign/serve/auth.h"
#include "campaign/serve/availability.h"
#include "campaign/serve/dataselect.h"
#include "campaign/serve/params.h"
#include "campaign/serve/station.h"
#include "campaign/session/command.h"
#include "campaign/session/report_path.h"
#include "campaign/session/session.h"

namespace campaign {

namespace {

using namespace serve;

// The worker threads, and a bound on the connections waiting for one: when
// it is reached the listener stops accepting until a worker is free, so the
// connections open stay at most threads + waiting.
class BoundedPool : public httplib::TaskQueue {
public:
    // The threads start in the body, when the queue, the mutex and down_ are already built,
    // because a worker touches them at once.
    BoundedPool(size_t threads, size_t waiting) : waiting_(waiting) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    // Blocks the calling thread while waiting_ jobs are queued; this is what holds the listener
    // back. With a bound of 0 the wait could end only at shutdown, so the bound must be at least
    // 1.
    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(m_);
        room_.wait(lock, [&] { return jobs_.size() < waiting_ || down_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }
    // Returns only when the workers have ended, and they end only on an empty queue, so jobs
    // queued before the call are still run. Both conditions are woken: ready_ for idle workers,
    // room_ for a caller held in enqueue.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_);
            down_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_);
                ready_.wait(lock, [&] { return !jobs_.empty() || down_; });
                // The wait ends with an empty queue only when down_ is set, so this is the
                // workers' one way out; with jobs left they go on, down_ or not.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            // Run outside the lock, or the workers would answer one connection at a time and
            // enqueue would block meanwhile.
            fn();
        }
    }
    size_t waiting_;
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool down_ = false;
};

// What the access log needs of the request a worker is answering.
struct InFlight {
    std::chrono::steady_clock::time_point start{};
    long long streamed = 0;  // bytes of a streamed body
    // Stays false when a request never came to the pre-routing hook; the logger then has no start
    // time to count from.
    bool started = false;
};
// Needs no lock, as a worker answers one request at a time and hooks, handler and body provider of
// that request run on its thread. It must be reset between requests, since the thread goes on to
// others.
thread_local InFlight t_request;

// The WADL type of a parameter.
const char* wadl_type(const std::string& name) {
    if (name.find("time") != std::string::npos || name.starts_with("start") || name.starts_with("end") ||
        name == "updatedafter")
        return "xs:dateTime";
    if (name.find("latitude") != std::string::npos || name.find("longitude") != std::string::npos ||
        name.find("radius") != std::string::npos || name == "minimumlength" || name == "mergegaps")
        return "xs:double";
    if (name == "limit") return "xs:int";
    if (name == "longestonly" || name == "includerestricted" || name == "includeavailability" ||
        name == "matchtimeseries")
        return "xs:boolean";
    // Whatever none of the tests above matched, such as network or format, is described as plain
    // text.
    return "xs:string";
}

std::string wadl_text(const std::string& base, const std::string& service,
                      const std::vector<std::pair<std::string, const ParamNames*>>& resources, int64_t max_samples) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<application xmlns=\"http://wadl.dev.java.net/2009/02\" "
                    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
                    "  <resources base=\"" + base + "/fdsnws/" + service + "/1/\">\n";
    for (const auto& [path, names] : resources) {
        x += "    <resource path=\"" + path + "\">\n      <method id=\"" + path + "\" name=\"GET\">\n";
        if (service == "dataselect")
            x += "        <doc title=\"limit\">At most " + std::to_string(max_samples) +
                 " samples per request; more are refused with 413</doc>\n";
        x += "        <request>\n";
        // A short name is listed as a parameter of its own, with the type taken from the long
        // name: minlat gets xs:double because minlatitude does, though minlat itself would match
        // no test for it.
        for (const auto& [name, short_name] : *names) {
            x += "          <param name=\"" + name + "\" style=\"query\" type=\"" + wadl_type(name) + "\"/>\n";
            if (!short_name.empty())
                x += "          <param name=\"" + short_name + "\" style=\"query\" type=\"" + wadl_type(name) +
                     "\"/>\n";
        }
        x += "        </request>\n        <response status=\"200\"/>\n        <response status=\"204\"/>\n"
             "        <response status=\"400\"/>\n" +
             std::string(service == "dataselect" ? "        <response status=\"413\"/>\n" : "") +
             "      </method>\n      <method name=\"POST\"><request/></method>\n    </resource>\n";
    }
    x += "    <resource path=\"version\"><method name=\"GET\"/></resource>\n"
         "    <resource path=\"application.wadl\"><method name=\"GET\"/></resource>\n"
         "  </resources>\n</application>\n";
    return x;
}

// The HTTP library listens with a backlog of 5 connections, so that a burst
// of clients connecting at once has its surplus dropped and retried a second
// later. Listening again on the same socket widens it: the socket is found
// among the open descriptors as the one listening on `port`.
void widen_backlog(int port) {
    // Descriptors 0 to 2 are the standard streams. A listening socket numbered 1024 or above is
    // not found and keeps the backlog it has.
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        // The call fails on a descriptor that is closed or no socket, and gives 0 for a socket
        // that does not listen; both are passed over.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
        // The port lies in a different structure for IPv6 and IPv4, and in network byte order, so
        // it is converted before it is compared.
        const int p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        if (p == port) ::listen(fd, SOMAXCONN);
    }
}

// Holds the HTTP server and the handlers behind its routes. The options, archive, log and password
// file are borrowed, so they must outlive it; run_serve declares them before it in the same scope.
class Server {
public:
    Server(const ServeOptions& opt, ArchiveSource& archive, AccessLog& log, const DigestAuth* auth)
        : opt_(opt), archive_(archive), log_(log), auth_(auth) {}

    // Goes through a fixed order: pool, limits and routes are set before the port is bound, the
    // backlog is widened once a listening socket exists, and accepting starts last. Gives the exit
    // status of the command.
    int run() {
        // The last colon separates the port, so an IPv6 address keeps its own: ::1:8080 gives host
        // ::1 and port 8080.
        const size_t colon = opt_.listen.rfind(':');
        const std::string host = colon == std::string::npos ? opt_.listen : opt_.listen.substr(0, colon);
        int port = 0;
        if (colon == std::string::npos ||
            std::sscanf(opt_.listen.c_str() + colon + 1, "%d", &port) != 1 || port < 0 || port > 65535)
            return fail("--listen takes ADDR:PORT, not '" + opt_.listen + "'", 2);
        // The library takes ownership of the pool. With the default 64 connections and 8 threads,
        // 56 may wait; when both numbers are equal the difference is 0 and is raised to 1, without
        // which enqueue would never let a job in.
        svr_.new_task_queue = [this] {
            return new BoundedPool(static_cast<size_t>(opt_.threads),
                                   static_cast<size_t>(std::max(1, opt_.max_connections - opt_.threads)));
        };
        svr_.set_read_timeout(opt_.read_timeout, 0);
        // Writing gets six times the patience of reading: 60 seconds for the default of 10.
        svr_.set_write_timeout(opt_.read_timeout * 6, 0);
        svr_.set_keep_alive_timeout(5);
        svr_.set_payload_max_length(opt_.max_body);
        routes();
        // Port 0 lets the system choose, and bound then holds the port it chose; a failure of
        // either way of binding ends up negative.
        const int bound = port == 0 ? svr_.bind_to_any_port(host) : (svr_.bind_to_port(host, port) ? port : -1);
        if (bound < 0) return fail("Cannot listen on " + opt_.listen + ": the address is taken or not this machine's");
        widen_backlog(bound);
        // Made from the bound port, so that port 0 never shows in an address, and with brackets
        // around an IPv6 host. The handlers were registered earlier but read base_ when a request
        // comes, which cannot be before listening starts below.
        base_ = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                std::to_string(bound);
        std::printf("Serving %s at %s/fdsnws/ (SIGINT or SIGTERM stops)\n", opt_.root.c_str(), base_.c_str());
        std::fflush(stdout);
        // Watches the stop flag, as the listener occupies the calling thread. It waits for the
        // server to run before it looks at the flag, so a signal that comes during the start is
        // acted on and not lost. Once running, the flag is read every 50 ms.
        std::thread watch([this] {
            while (!svr_.is_running() && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            while (!done_ && !(opt_.stop && opt_.stop->load() != 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            svr_.stop();
        });
        const bool ok = svr_.listen_after_bind();
        // Lets the watcher out of either loop when the listener ended by itself; without it the
        // join would wait for a signal that may not come.
        done_ = true;
        watch.join();
        // A stop by signal is a success whatever the listener returned.
        if (opt_.stop && opt_.stop->load() != 0) {
            std::printf("Stopped by a signal; the answers in flight were finished\n");
            return 0;
        }
        return ok ? 0 : fail("The server stopped: cannot accept connections on " + opt_.listen);
    }

private:
    // The service named in error bodies. A path under none of the three, such as /favicon.ico, is
    // answered as dataselect.
    std::string service_of(const std::string& path) const {
        for (const char* s : {"dataselect", "station", "availability"})
            if (path.starts_with(std::string("/fdsnws/") + s + "/")) return s;
        return "dataselect";
    }

    // Fills the response with an error text that names the service and the full URL asked for.
    // Status 204 means no content, so it is sent without a body and the message is dropped.
    void error(const httplib::Request& req, httplib::Response& res, int status, const std::string& message) const {
        res.status = status;
        if (status == 204) {
            res.body.clear();
            return;
        }
        res.set_content(error_body(status, message, service_of(req.path), base_ + req.target), "text/plain");
    }

    // Whether the request proves a user of the password file; a 401 with a
    // challenge is set when not.
    bool authorized(const httplib::Request& req, httplib::Response& res) const {
        // Without a password file no credentials could be right, so the answer is 403 and no
        // challenge that would make a client ask its user for a password.
        if (!auth_) {
            error(req, res, 403, "This server has no password file (--auth): nothing is served to users");
            return false;
        }
        // Digest credentials are computed over the method and the URI, so both are passed as the
        // client sent them.
        const DigestAuth::Result r = auth_->verify(req.method, req.target, req.get_header_value("Authorization"));
        if (r == DigestAuth::Result::ok) return true;
        error(req, res, 401,
              r == DigestAuth::Result::wrong ? "Wrong user name or password" : "Authentication is required");
        // A stale result is told in the challenge, so that a client can repeat the request with
        // the new nonce without asking for the password again.
        res.set_header("WWW-Authenticate", auth_->challenge(r == DigestAuth::Result::stale));
        return false;
    }

    // The parameters of a GET or a POST, and a POST's selection lines.
    static std::map<std::string, std::string> params_of(const httplib::Request& req, const ParamNames& names,
                                                        std::vector<Selection>& posted) {
        // A POST is read from its body alone. A GET leaves posted empty, and the caller then makes
        // its selection from the parameters.
        if (req.method == "POST") {
            std::map<std::string, std::string> p;
            parse_post(req.body, names, p, posted);
            return p;
        }
        return canonical(req.params, names);
    }

    // Runs `answer` with the state of the campaign, turning an HttpError
    // into its answer and anything else into a 500.
    template <class F>
    void guarded(const httplib::Request& req, httplib::Response& res, F answer) {
        // Fetching the archive state is inside the try, so a failure there is answered too. The
        // try covers the handler only: body providers run after it has returned and catch their
        // own exceptions in stream_records.
        try {
            answer(archive_.current());
        } catch (const HttpError& e) {
            error(req, res, e.status, e.what());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "keldro-batch: %s %s: %s\n", req.method.c_str(), req.target.c_str(), e.what());
            error(req, res, 500, std::string("The server failed: ") + e.what());
        }
    }

    // Plans the whole answer before any byte goes out, so that bad parameters still get an error
    // status; once streaming has begun the status can no longer change. With auth, a request that
    // is not proved ends here with the response authorized has set.
    void dataselect(const httplib::Request& req, httplib::Response& res, bool auth) {
        if (auth && !authorized(req, res)) return;
        guarded(req, res, [&](std::shared_ptr<const Archive> a) {
            std::vector<Selection> posted;
            const auto p = params_of(req, dataselect_params(), posted);
            if (req.method != "POST") posted.push_back(selection_of(p));
            // Shared, because the provider is a copyable function object that is called after this
            // handler has returned. The providers also hold a, which keeps this archive state
            // alive until the body is sent, even if a newer one is served meanwhile.
            auto plan = std::make_shared<DataselectPlan>(
                plan_dataselect(*a, posted, p, auth, opt_.max_samples));
            const int record_length = opt_.record_length;
            const std::string target = req.target;
            // An answer all from stored records is sent with its length;
            // any other in chunks as it is made.
            if (auto stored = prepare_dataselect(*plan, record_length); stored && stored->bytes > 0) {
                res.set_content_provider(
                    static_cast<size_t>(stored->bytes), "application/vnd.fdsn.mseed",
                    [a, stored, target](size_t, size_t, httplib::DataSink& sink) {
                        return stream_records(sink, target, false,
                                              [&](const RecordSink& to) { write_prepared(*stored, to); });
                    });
                return;
            }
            res.set_chunked_content_provider(
                "application/vnd.fdsn.mseed", [a, plan, record_length, target](size_t, httplib::DataSink& sink) {
                    return stream_records(sink, target, true,
                                          [&](const RecordSink& to) { write_dataselect(*plan, record_length, to); });
                });
        });
    }

    using RecordSink = std::function<void(const char*, int)>;

    // Sends the records that `write` makes to `sink`, gathered into writes
    // of 64 KiB or more; `chunked`: the answer is ended with sink.done().
    // False when the client went away or the answer ended early (told on
    // standard error).
    static bool stream_records(httplib::DataSink& sink, const std::string& target, bool chunked,
                               const std::function<void(const RecordSink&)>& write) {
        // Thrown through the record writer to stop it when the client is gone. It is no
        // std::exception, so it is not caught as a failure and nothing is printed.
        struct Gone {};
        std::string buf;
        buf.reserve(1 << 16);
        auto send = [&](const char* data, size_t n) {
            if (n == 0) return;
            if (!sink.write(data, n)) throw Gone{};
            // Counts the bytes of records handed over, without the framing of chunks; an answer
            // that is cut short is logged with what was sent.
            t_request.streamed += static_cast<long long>(n);
        };
        auto flush = [&] {
            send(buf.data(), buf.size());
            buf.clear();
        };
        try {
            write([&](const char* rec, int len) {
                // With records of 4096 bytes the sixteenth fills the buffer to 65536 and sends it.
                // The last, smaller rest goes out with the flush after write has returned.
                const auto n = static_cast<size_t>(len);
                // A large run of records goes out as it is.
                if (n >= (1u << 16)) {
                    // What was gathered earlier must go first, or the records would leave out of
                    // order.
                    flush();
                    send(rec, n);
                    return;
                }
                buf.append(rec, n);
                if (buf.size() >= (1u << 16)) flush();
            });
            flush();
            // The library calls a chunked provider again until done() is called, which would send
            // the records a second time. An answer of known length ends by its byte count.
            if (chunked) sink.done();
            return true;
        } catch (const Gone&) {
            return false;
        } catch (const std::exception& e) {
            // The records sent stay whole; the answer ends early.
            std::fprintf(stderr, "keldro-batch: %s: the answer ends early: %s\n", target.c_str(), e.what());
            return false;
        }
    }

    // The auth flag does two things: it demands credentials here, and it tells answer_station that
    // restricted channels may be shown.
    void station(const httplib::Request& req, httplib::Response& res, bool auth) {
        if (auth && !authorized(req, res)) return;
        guarded(req, res, [&](std::shared_ptr<const Archive> a) {
            std::vector<Selection> posted;
            const auto p = params_of(req, station_params(), posted);
            const Answer ans = answer_station(*a, p, posted, auth);
            res.set_content(ans.body, ans.type);
        });
    }

    // Serves both query and extent; the flag picks the parameter table and the kind of answer.
    // There is no route with credentials, so the answer is always made as for an unauthorized
    // user.
    void availability(const httplib::Request& req, httplib::Response& res, bool extent) {
        guarded(req, res, [&](std::shared_ptr<const Archive> a) {
            std::vector<Selection> posted;
            const auto p = params_of(req, availability_params(extent), posted);
            const Answer ans = answer_availability(*a, p, posted, extent, false);
            res.set_content(ans.body, ans.type);
        });
    }

    void routes() {
        using Req = const httplib::Request&;
        using Res = httplib::Response&;
        // Runs before a route is chosen and starts the clock; Unhandled lets the routing go on.
        svr_.set_pre_routing_handler([](Req, Res) {
            t_request = InFlight{std::chrono::steady_clock::now(), 0, true};
            return httplib::Server::HandlerResponse::Unhandled;
        });
        for (const char* method : {"GET", "POST"}) {
            const bool get = std::string(method) == "GET";
            // Registers a path for the method of this round, so that GET and POST share one
            // handler and params_of tells them apart.
            auto on = [&](const std::string& path, httplib::Server::Handler h) {
                if (get)
                    svr_.Get(path, h);
                else
                    svr_.Post(path, h);
            };
            on("/fdsnws/dataselect/1/query", [this](Req q, Res r) { dataselect(q, r, false); });
            on("/fdsnws/dataselect/1/queryauth", [this](Req q, Res r) { dataselect(q, r, true); });
            on("/fdsnws/station/1/query", [this](Req q, Res r) { station(q, r, false); });
            on("/fdsnws/station/1/queryauth", [this](Req q, Res r) { station(q, r, true); });
            on("/fdsnws/availability/1/query", [this](Req q, Res r) { availability(q, r, false); });
            on("/fdsnws/availability/1/extent", [this](Req q, Res r) { availability(q, r, true); });
        }
        for (const char* s : {"dataselect", "station", "availability"}) {
            const std::string service = s;
            svr_.Get("/fdsnws/" + service + "/1/version",
                     [](Req, Res r) { r.set_content("1.1.0\n", "text/plain"); });
            svr_.Get("/fdsnws/" + service + "/1/application.wadl", [this, service](Req, Res r) {
                std::vector<std::pair<std::string, const ParamNames*>> res;
                if (service == "dataselect")
                    res = {{"query", &dataselect_params()}, {"queryauth", &dataselect_params()}};
                else if (service == "station")
                    res = {{"query", &station_params()}, {"queryauth", &station_params()}};
                else
                    res = {{"query", &availability_params(false)}, {"extent", &availability_params(true)}};
                r.set_content(wadl_text(base_, service, res, opt_.max_samples), "application/xml");
            });
        }
        svr_.set_error_handler(httplib::Server::HandlerWithResponse([this](Req q, Res r) {
            // A body means that error() has already told the reason, so only errors the library
            // raised itself, such as an unknown path or a body over the limit, get their text
            // here.
            if (!r.body.empty() || r.status == 204) return httplib::Server::HandlerResponse::Unhandled;
            const std::string why = r.status == 404   ? "No such resource: " + q.path
                                    : r.status == 414 ? "The request's URL is longer than this server takes"
                                    : r.status == 413 ? "The request's body is longer than the " +
                                                            std::to_string(opt_.max_body) + " bytes this server takes"
                                    : r.status == 405 ? "This resource is not asked for by " + q.method
                                                      : "The request cannot be read";
            error(q, r, r.status, why);
            return httplib::Server::HandlerResponse::Handled;
        }));
        // Called when the response has been written, so the time includes the sending of the body.
        // A streamed answer leaves r.body empty, so its size comes from t_request; other answers
        // are measured by their body.
        svr_.set_logger([this](Req q, const httplib::Response& r) {
            const double secs =
                t_request.started
                    ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t_request.start).count()
                    : 0.0;
            const long long bytes = t_request.streamed ? t_request.streamed : static_cast<long long>(r.body.size());
            log_.write(q.remote_addr, q.method, q.target, r.status, bytes, secs);
            t_request = InFlight{};
        });
    }

    const ServeOptions& opt_;
    ArchiveSource& archive_;
    AccessLog& log_;
    // Null when no password file was given; authorized then refuses with 403.
    const DigestAuth* auth_;
    httplib::Server svr_;
    std::string base_;
    // Set by run() and read by its watcher thread, hence atomic.
    std::atomic<bool> done_{false};
};

}  // namespace

// Turns options into a running server and failures into an exit status. The local objects are
// declared in the order in which they depend on each other, so the server goes first when the
// scope ends.
int run_serve(const ServeOptions& opt) {
    if (opt.threads < 1 || opt.max_connections < opt.threads)
        return fail("--threads must be at least 1 and --max-connections at least --threads", 2);
    try {
        std::unique_ptr<DigestAuth> auth;
        if (!opt.auth.empty()) auth = std::make_unique<DigestAuth>(opt.auth);
        // The access log is appended to: never a file of the campaign, a
        // recording or a file that is not such a log.
        if (!opt.log.empty()) {
            int status = 0;
            // The session is needed only to check the log path against the campaign and is closed
            // at the end of this block, before serving starts. The check comes before AccessLog
            // gets the path.
            const std::unique_ptr<Session> session = open_read_session(opt.root, status);
            if (!session) return status;
            const std::string why =
                report_refused("--log", opt.log, ReportKind::log, session->root(), {}, &session->db());
            if (!why.empty()) return fail(why, 2);
        }
        AccessLog log(opt.log);
        ArchiveOptions ao{opt.root, opt.network, opt.location};
        ArchiveSource archive(ao);
        Server server(opt, archive, log, auth.get());
        return server.run();
    } catch (const SessionRefused& e) {
        return fail(e.what(), e.status);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
