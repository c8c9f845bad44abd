// keldro-batch serve, run as the real executable on a free port of
// 127.0.0.1 and stopped at the end of every test: dataselect answers equal
// the export-sds archive sample for sample and time for time; errors as the
// FDSN lists them; the limits of a server that faces a network; a read-only
// archive; recordings placed while it runs; restricted channels behind
// Digest authentication. ObsPy's own FDSN client is in serve_obspy_test.cpp.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "support/mseed_read.h"
#include "support/obspy.h"
#include "support/recordings.h"
#include "support/serve.h"

namespace {

namespace fs = std::filesystem;
using e2e::Served;

// Each sample of a channel at its time: (time in microseconds, count).
using Samples = std::map<std::string, std::vector<std::pair<int64_t, int32_t>>>;

Samples samples_of(const std::vector<e2e::Trace>& traces, int64_t from, int64_t to) {
    Samples out;
    for (const e2e::Trace& t : traces) {
        const std::string key = t.net + "." + t.sta + "." + t.loc + "." + t.chan;
        for (size_t i = 0; i < t.samples.size(); ++i) {
            const int64_t at = t.start + static_cast<int64_t>(std::llround(static_cast<double>(i) * 1e6 / t.rate));
            if (at >= from && at < to) out[key].emplace_back(at, t.samples[i]);
        }
    }
    for (auto& [k, v] : out) std::stable_sort(v.begin(), v.end());
    return out;
}

// Microseconds since 1970 of YYYY-MM-DDThh:mm:ss[.ff].
int64_t us(const std::string& iso) {
    std::tm tm{};
    std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const size_t dot = iso.find('.');
    const int64_t frac = dot == std::string::npos ? 0 : std::llround(std::stod("0" + iso.substr(dot)) * 1e6);
    return static_cast<int64_t>(timegm(&tm)) * 1000000 + frac;
}

// The day across midnight, an overlap of 20 s and a gap of 70 s.
TEST(Serve, DataselectEqualsTheExportSdsArchive) {
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp);
    ASSERT_EQ(e2e::run({KELDRO_BATCH_EXE, "export-sds", tmp / "out", tmp / "sds", "--network", "XX"}).status, 0);
    std::vector<e2e::Trace> sds;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "sds"))
        if (e.is_regular_file())
            for (e2e::Trace& t : e2e::traces_of(e.path().string())) sds.push_back(std::move(t));
    Served server(tmp / "out", {"--network", "XX"});
    httplib::Client http("127.0.0.1", server.port());
    const struct {
        const char* start;
        const char* end;
        const char* channels;
    } windows[] = {
        {"2026-03-01T23:59:50", "2026-03-02T00:00:20", "SHZ"},     // midnight and the overlap
        {"2026-03-02T00:00:40", "2026-03-02T00:02:10", "SHZ,BHZ"}, // across the gap
        {"2026-03-01T00:00:00", "2026-03-03T00:00:00", "*"},       // everything
        {"2026-03-02T00:00:00", "2026-03-02T00:00:00.01", "SHN"},  // one sample at midnight
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(std::string(w.start) + " " + w.end + " " + w.channels);
        const std::string path = std::string("/fdsnws/dataselect/1/query?net=XX&sta=KTV&cha=") + w.channels +
                                 "&start=" + w.start + "&end=" + w.end;
        auto res = http.Get(path);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.fdsn.mseed");
        e2e::write_file(tmp / "answer.mseed", res->body);
        EXPECT_EQ(res->body.size() % 4096, 0u);
        Samples want = samples_of(sds, us(w.start), us(w.end));
        std::erase_if(want, [](const auto& kv) { return kv.first.find(".KTV.") == std::string::npos; });
        if (std::string(w.channels) != "*")
            std::erase_if(want, [&](const auto& kv) {
                return std::string(w.channels).find(kv.first.substr(kv.first.rfind('.') + 1)) == std::string::npos;
            });
        const Samples got = samples_of(e2e::traces_of(tmp / "answer.mseed"), INT64_MIN, INT64_MAX);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
    // minimumlength and longestonly over a's last 10 s, b's 30 s (overlapping
    // a) and c's 20 s after the gap: the pieces kept, by their first sample.
    const struct {
        const char* options;
        std::vector<const char*> starts;
    } picks[] = {
        {"", {"2026-03-02T00:00:20", "2026-03-02T00:00:20", "2026-03-02T00:02:00"}},
        {"&minimumlength=15", {"2026-03-02T00:00:20", "2026-03-02T00:02:00"}},
        {"&longestonly=true", {"2026-03-02T00:00:20"}},
        {"&longestonly=true&minimumlength=40", {}},
    };
    for (const auto& pick : picks) {
        SCOPED_TRACE(pick.options);
        auto res = http.Get(std::string("/fdsnws/dataselect/1/query?sta=KTV&cha=SHZ&start=2026-03-02T00:00:20") +
                            "&end=2026-03-02T00:02:20" + pick.options);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, pick.starts.empty() ? 204 : 200) << res->body;
        if (pick.starts.empty()) continue;
        e2e::write_file(tmp / "pick.mseed", res->body);
        std::vector<std::pair<int64_t, size_t>> got, want;
        for (const e2e::Trace& t : e2e::traces_of(tmp / "pick.mseed")) got.emplace_back(t.start, t.samples.size());
        for (const char* start : pick.starts) want.emplace_back(us(start), 0);
        ASSERT_EQ(got.size(), want.size());
        std::sort(got.begin(), got.end());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, want[i].first);
        if (std::string(pick.options) == "&longestonly=true") {
            EXPECT_EQ(got[0].second, 3000u);  // b's 30 s
        }
    }

    // POST: the same two windows in one request.
    auto res = http.Post("/fdsnws/dataselect/1/query",
                         "quality=D\nXX KTV 00 SHZ 2026-03-01T23:59:50 2026-03-02T00:00:20\n"
                         "XX KTV -- SHZ 2026-03-01T23:59:50 2026-03-02T00:00:20\n"
                         "XX KTV * BHZ 2026-03-02T00:00:40 2026-03-02T00:02:10\n",
                         "text/plain");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    e2e::write_file(tmp / "post.mseed", res->body);
    Samples want = samples_of(sds, us("2026-03-01T23:59:50"), us("2026-03-02T00:00:20"));
    Samples later = samples_of(sds, us("2026-03-02T00:00:40"), us("2026-03-02T00:02:10"));
    std::erase_if(want, [](const auto& kv) { return kv.first != "XX.KTV.00.SHZ"; });
    want["XX.KTV.00.BHZ"] = later["XX.KTV.00.BHZ"];
    EXPECT_EQ(samples_of(e2e::traces_of(tmp / "post.mseed"), INT64_MIN, INT64_MAX), want);
}

// A campaign converted with --format both, its sample files removed so that
// every answer comes from the recordings' REC.mseed: the same samples at
// the same times as the css campaign's answers (packed from its sample
// files), with the codes the server names; the same bytes where every
// trace of the answer starts at its line's first sample (the stored records
// then line up with the packed ones), and always with another record length
// than REC.mseed's (its samples packed again).
TEST(Serve, StoredRecordsAnswerAsPackedOnes) {
    e2e::TempDir css, both;
    e2e::sds_campaign(css);
    e2e::sds_campaign(both, false, {"--format", "both"});
    // Without a station table, with codes the server names otherwise.
    ASSERT_EQ(e2e::run({KELDRO_BATCH_EXE, "convert", both / "src", "--out", both / "plain", "--network", "AB",
                        "--format", "both"})
                  .status,
              0);
    // LOM's recording d keeps its sample files in out/, and its REC.mseed
    // gets a record whose time is not its samples' one.
    int removed = 0;
    for (const char* out : {"out", "plain"})
        for (const auto& e : fs::recursive_directory_iterator(both / out)) {
            const std::string ext = e.path().extension().string();
            if (e.is_regular_file() && !(out == std::string("out") && e.path().stem() == "d") &&
                std::set<std::string>{".SHZ", ".SHN", ".SHE", ".BHZ"}.count(ext) && fs::remove(e.path()))
                ++removed;
        }
    ASSERT_EQ(removed, 2 * 16 - 4);
    std::string d = e2e::read_file(both / "out/d.mseed");
    ASSERT_GT(d.size(), 2 * 4096u);
    ++d[4096 + 24];  // the second record's seconds
    e2e::write_file(both / "out/d.mseed", d);
    const struct {
        const char* start;
        const char* end;
        bool from_line_starts;  // every trace of the answer starts at its line's first sample
    } windows[] = {
        {"2026-03-01T23:59:33.01", "2026-03-01T23:59:36.5", false},  // inside one record
        {"2026-03-01T23:59:41.37", "2026-03-02T00:00:12.5", false},  // across record edges, into the overlap
        {"2026-03-01T23:59:50", "2026-03-02T00:00:20", false},       // midnight
        {"2026-03-02T00:00:40", "2026-03-02T00:02:10", false},       // the gap
        {"2026-03-01T23:59:30", "2026-03-02T00:00:30", true},        // a whole recording (and b's start)
        {"2026-03-01T23:59:30", "2026-03-02T00:00:07.77", true},     // from a's start across record edges
        {"2026-03-01T00:00:00", "2026-03-03T00:00:00", true},        // everything
    };
    for (const char* length : {"4096", "512"}) {
        SCOPED_TRACE(std::string("--record-length ") + length);
        Served packed(css / "out", {"--record-length", length});
        Served stored(both / "out", {"--record-length", length});
        Served renamed(both / "plain", {"--record-length", length, "--network", "CD", "--location", "10"});
        for (const auto& w : windows) {
            SCOPED_TRACE(std::string(w.start) + " " + w.end);
            const std::string target =
                std::string("/fdsnws/dataselect/1/query?sta=KTV,LOM&start=") + w.start + "&end=" + w.end;
            std::map<std::string, std::string> bodies;
            for (const auto& [name, server] : {std::pair<std::string, Served*>{"packed", &packed},
                                               {"stored", &stored}, {"renamed", &renamed}}) {
                auto res = httplib::Client("127.0.0.1", server->port()).Get(target);
                ASSERT_TRUE(res);
                ASSERT_EQ(res->status, 200) << name << ": " << res->body;
                EXPECT_EQ(res->body.size() % std::stoul(length), 0u) << name;
                bodies[name] = res->body;
            }
            auto samples = [&](const std::string& name) {
                e2e::write_file(css / (name + ".mseed"), bodies[name]);
                return samples_of(e2e::traces_of(css / (name + ".mseed")), INT64_MIN, INT64_MAX);
            };
            const Samples want = samples("packed");
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(samples("stored"), want);
            Samples renamed_want;
            for (const auto& [key, v] : want) {
                const size_t sta = key.find('.') + 1, loc = key.find('.', sta);
                renamed_want["CD." + key.substr(sta, loc - sta) + ".10." + key.substr(key.rfind('.') + 1)] = v;
            }
            EXPECT_EQ(samples("renamed"), renamed_want);
            if (w.from_line_starts || std::string(length) == "512") {
                EXPECT_TRUE(bodies["stored"] == bodies["packed"]);
            }
        }
        // The REC.mseed that does not hold its lines is told of, once.
        stored.signal(SIGTERM);
        const std::string err = stored.wait().err;
        const std::string told = "d.mseed: record 2 is not where line 1's samples are; its records are not sent as "
                                 "stored, its lines' samples are read and packed again";
        EXPECT_NE(err.find(told), std::string::npos) << err;
        EXPECT_EQ(err.find(told), err.rfind(told)) << err;
    }
}

// Each error the FDSN lists, in its text form, and never a 500 for a
// client's mistake.
TEST(Serve, ErrorsAsTheSpecificationListsThem) {
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp);
    Served server(tmp / "out", {"--network", "XX", "--max-samples", "3500"});
    httplib::Client http("127.0.0.1", server.port());
    const std::string day = "&start=2026-03-01T23:59:30&end=2026-03-01T23:59:40";
    const struct {
        std::string target;
        int status;
        std::string says;
    } cases[] = {
        {"/fdsnws/dataselect/1/query?net=XX&foo=1", 400, "Unknown parameter 'foo'"},
        {"/fdsnws/dataselect/1/query?net=XX&start=2026-13-01", 400, "Bad starttime '2026-13-01'"},
        {"/fdsnws/dataselect/1/query?start=2026-03-02&end=2026-03-01", 400, "starttime must be before endtime"},
        {"/fdsnws/dataselect/1/query?sta=../../etc" + day, 400, "Bad station code '../../ETC'"},
        {"/fdsnws/dataselect/1/query?sta=.%2F" + day, 400, "Bad station code './': only letters, digits, * and ? are codes"},
        {"/fdsnws/dataselect/1/query?sta=KTVXYZ" + day, 400, "a station code has 1 to 5 characters"},
        {"/fdsnws/dataselect/1/query?cha=SHZ&minimumlength=x" + day, 400, "Bad minimumlength 'x'"},
        {"/fdsnws/dataselect/1/query?cha=SHZ&nodata=500" + day, 400, "Bad nodata '500'"},
        {"/fdsnws/dataselect/1/query?cha=SHZ&net=XX&net=YY" + day, 400, "given more than once"},
        {"/fdsnws/dataselect/1/query?sta=NONE" + day, 204, ""},
        {"/fdsnws/dataselect/1/query?sta=NONE&nodata=404" + day, 404, "No data match the selection"},
        {"/fdsnws/dataselect/1/query?cha=SHZ" + day, 200, ""},  // 1000 samples
        {"/fdsnws/dataselect/1/query?cha=SH%3F" + day, 200, ""},  // 3000
        {"/fdsnws/dataselect/1/query?cha=*" + day, 413, "limit of 3500 samples per request"},  // 4000
        {"/fdsnws/station/1/query?level=everything", 400, "Bad level 'everything'"},
        {"/fdsnws/station/1/query?minlatitude=91", 400, "Bad minlatitude '91'"},
        {"/fdsnws/station/1/query?maxradius=5", 400, "needs latitude and longitude"},
        {"/fdsnws/station/1/query?net=YY", 204, ""},
        {"/fdsnws/availability/1/query?format=xml", 400, "Bad format 'xml'"},
        {"/fdsnws/availability/1/extent?mergegaps=1", 400, "Unknown parameter 'mergegaps'"},
        {"/fdsnws/availability/1/query?limit=0", 400, "Bad limit '0'"},
        {"/fdsnws/nothing/1/query", 404, "No such resource"},
        {"/fdsnws/dataselect/1/query?sta=" + std::string(9000, 'A'), 414, "longer than this server takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 120));
        auto res = http.Get(c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status == 200 || c.status == 204) {
            EXPECT_EQ(res->body.empty(), c.status == 204);
            continue;
        }
        EXPECT_TRUE(res->body.starts_with("Error " + std::to_string(c.status) + ": ")) << res->body;
        EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
        EXPECT_NE(res->body.find("Service version:"), std::string::npos) << res->body;
    }
    // A bad POST line and an over-long body.
    auto res = http.Post("/fdsnws/dataselect/1/query", "XX KTV 00 SHZ 2026-03-01\n", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("POST line 1: 'NET STA LOC CHA START END' is wanted"), std::string::npos) << res->body;
    res = http.Post("/fdsnws/dataselect/1/query", std::string(2 << 20, '#'), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // The limit is told in the service description too.
    res = http.Get("/fdsnws/dataselect/1/application.wadl");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("At most 3500 samples per request"), std::string::npos) << res->body;
}

// A raw connection to the server.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Reads until the server closes; the bytes read.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(Serve, LimitsOfAServerThatFacesANetwork) {
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp);
    Served server(tmp / "out", {"--network", "XX", "--read-timeout", "1", "--log", tmp / "access.log",
                                "--record-length", "512"});
    EXPECT_NE(server.banner().find("http://127.0.0.1:"), std::string::npos) << server.banner();
    // A client that sends its header a byte at a time, slower than the read
    // timeout, is dropped.
    {
        const int fd = connect_to(server.port());
        ASSERT_EQ(::write(fd, "G", 1), 1);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        (void)::write(fd, "E", 1);
        EXPECT_EQ(read_all(fd), "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        ::close(fd);
    }
    // One access-log line per request: time, client, request, status,
    // bytes, duration.
    httplib::Client http("127.0.0.1", server.port());
    auto whole = http.Get("/fdsnws/dataselect/1/query?cha=*&start=2026-03-01&end=2026-03-03");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    ASSERT_TRUE(http.Get("/fdsnws/station/1/query?foo=1"));
    // SIGTERM while an answer is being sent: the answer is finished, then
    // the server exits 0.
    const int fd = connect_to(server.port());
    const std::string req = "GET /fdsnws/dataselect/1/query?cha=*&start=2026-03-01&end=2026-03-03 HTTP/1.1\r\n"
                            "Host: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char first[64];
    const ssize_t got = ::read(fd, first, sizeof first);
    ASSERT_GT(got, 0);
    server.signal(SIGTERM);
    const std::string rest = std::string(first, static_cast<size_t>(got)) + read_all(fd);
    ::close(fd);
    const e2e::RunResult r = server.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Stopped by a signal; the answers in flight were finished"), std::string::npos) << r.out;
    // The chunked body carries every byte of the full answer.
    EXPECT_GT(rest.size(), whole->body.size());
    EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos);

    // One access-log line per request: time, client, request, status,
    // bytes, duration.
    const std::string log = e2e::read_file(tmp / "access.log");
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 (GET|POST) /\S* \d{3} \d+ \d+\.\d{3}s)");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(log.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << log;  // the slow client sent no request
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Each line is written once its answer is sent, so answers on two
    // connections may be logged in either order.
    auto logged = [&](const std::string& what) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    // Both answers of the day's data, the one in flight at SIGTERM too, whole.
    EXPECT_EQ(logged(" 200 " + std::to_string(whole->body.size()) + " "), 2) << log;
    EXPECT_EQ(logged("/fdsnws/station/1/query?foo=1 400 "), 1) << log;

}

// The server writes nothing into OUTROOT and serves a campaign it cannot
// write (run as nobody on folders of mode 0555).
TEST(Serve, ReadOnlyArchive) {
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp);
    const auto before = e2e::snapshot(tmp / "out");
    std::vector<std::string> folders{tmp / "out"};
    for (const auto& e : fs::recursive_directory_iterator(tmp / "out"))
        if (e.is_directory()) folders.push_back(e.path().string());
    for (const std::string& f : folders) ASSERT_EQ(chmod(f.c_str(), 0555), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    {
        e2e::RunOptions opt;
        opt.unprivileged = true;
        Served server(tmp / "out", {}, opt);
        httplib::Client http("127.0.0.1", server.port());
        for (const char* target : {"/fdsnws/dataselect/1/query?cha=SHZ&start=2026-03-01&end=2026-03-03",
                                   "/fdsnws/station/1/query?level=response", "/fdsnws/availability/1/extent"}) {
            auto res = http.Get(target);
            ASSERT_TRUE(res) << target;
            EXPECT_EQ(res->status, 200) << target << res->body;
        }
        server.signal(SIGTERM);
        const e2e::RunResult r = server.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
    for (const std::string& f : folders) chmod(f.c_str(), 0755);
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp / "out")), "");
}

ruvagen::RecordingDesc later(int minute) {
    ruvagen::RecordingDesc d = e2e::sds_recording("KTV", 3, 1, minute, 0, 10);
    d.wave = ruvagen::Wave::ramp;
    return d;
}

// Load on loopback while convert places recordings beside the server:
// 2,000 requests from 32 clients, every answer a whole one of a committed
// state (whole records that libmseed reads), recordings placed meanwhile
// served without a restart, and the server's peak memory bounded. The
// converts write REC.mseed files (for the recordings there already too), so
// answers are packed from sample files and sent from stored records.
TEST(Serve, LoadWhileConvertPlacesRecordings) {
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp);
    Served server(tmp / "out", {"--threads", "8", "--max-connections", "64"});
    httplib::Client first("127.0.0.1", server.port());
    auto none = first.Get("/fdsnws/availability/1/query?start=2026-03-03&end=2026-03-04");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);

    std::atomic<bool> converting{true};
    std::thread convert([&] {
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(ruvagen::write_file(later(i), tmp / ("src/e" + std::to_string(i) + ".rvd")), 0);
            const e2e::RunResult c = e2e::run({KELDRO_BATCH_EXE, "convert", tmp / "src", "--out", tmp / "out",
                                               "--stations", tmp / "st.csv", "--format", "both"});
            EXPECT_EQ(c.status, 0) << c.out << c.err;
        }
        converting = false;
    });
    const char* targets[] = {
        "/fdsnws/dataselect/1/query?cha=*&start=2026-03-01&end=2026-03-04",
        "/fdsnws/dataselect/1/query?sta=KTV&cha=SHZ&start=2026-03-03T01:00:00&end=2026-03-03T02:00:00",
        "/fdsnws/station/1/query?level=channel&format=text",
        "/fdsnws/availability/1/query?format=json",
    };
    std::atomic<int> done{0}, bad{0}, torn{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 32; ++c)
        clients.emplace_back([&, c] {
            httplib::Client http("127.0.0.1", server.port());
            http.set_read_timeout(60, 0);
            for (int i = c; i < 2000; i += 32) {
                const std::string target = targets[i % 4];
                auto res = http.Get(target);
                ++done;
                if (!res || (res->status != 200 && res->status != 204)) {
                    ++bad;
                    continue;
                }
                if (i % 4 >= 2 || res->status == 204) continue;
                // Whole 4096-byte records, each starting with its header.
                if (res->body.size() % 4096 != 0) ++torn;
                for (size_t at = 0; at + 8 < res->body.size(); at += 4096)
                    if (res->body.compare(at + 6, 1, "D") != 0) ++torn;
            }
        });
    for (std::thread& t : clients) t.join();
    convert.join();
    EXPECT_EQ(done.load(), 2000);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(converting.load());
    // Placed after the server started: served without a restart.
    auto now = first.Get("/fdsnws/availability/1/query?sta=KTV&cha=SHZ&start=2026-03-03&end=2026-03-04&merge=overlap");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 200) << now->body;
    EXPECT_NE(now->body.find("XX KTV 00 SHZ D 100.0 2026-03-03T01:00:00.000000Z 2026-03-03T01:00:20.000000Z"),
              std::string::npos)
        << now->body;
    EXPECT_NE(now->body.find("2026-03-03T01:05:00.000000Z 2026-03-03T01:05:20.000000Z"), std::string::npos)
        << now->body;
    // Peak memory, where no sanitizer's own bookkeeping adds to it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const std::string status = e2e::read_file("/proc/" + std::to_string(server.pid()) + "/status");
    const size_t hwm = status.find("VmHWM:");
    ASSERT_NE(hwm, std::string::npos);
    EXPECT_LT(std::stol(status.substr(hwm + 6)), 128 * 1024) << status.substr(hwm, 40);
#endif
}

// A password file as a user makes it: htdigest asks for the password twice
// (read from standard input when there is no terminal).
void htdigest(const std::string& file, const std::string& user, const std::string& password) {
    e2e::RunOptions opt;
    opt.stdin_text = password + "\n" + password + "\n";
    const e2e::RunResult r = e2e::run({"/usr/bin/setsid", "-w", "/usr/bin/htdigest", "-c", file, "FDSN", user}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A restricted channel epoch: absent without credentials from station
// answers, data, wildcards, POST and availability; shown to a user of the
// password file through queryauth (its metadata unless includerestricted
// is false); a wrong password gets 401.
TEST(Serve, RestrictedChannelsBehindDigestAuthentication) {
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp, true);
    htdigest(tmp / "users", "alice", "s3cret");
    Served server(tmp / "out", {"--auth", tmp / "users"});
    httplib::Client open("127.0.0.1", server.port());
    httplib::Client user("127.0.0.1", server.port());
    user.set_digest_auth("alice", "s3cret");
    httplib::Client wrong("127.0.0.1", server.port());
    wrong.set_digest_auth("alice", "secret");
    const std::string channels = "level=channel&format=text&sta=LOM";
    const std::string post = "XX LOM * * 2026-03-01T00:00:00 2026-03-03T00:00:00\n";
    auto has_bhz = [](const httplib::Result& r) {
        return r && r->body.find("BHZ") != std::string::npos;
    };
    auto mseed_channels = [&](const httplib::Result& r) {
        e2e::write_file(tmp / "a.mseed", r ? r->body : "");
        std::set<std::string> out;
        for (const e2e::Trace& t : e2e::traces_of(tmp / "a.mseed")) out.insert(t.chan);
        return out;
    };
    const std::set<std::string> open_set{"SHE", "SHN", "SHZ"}, all{"BHZ", "SHE", "SHN", "SHZ"};
    // Without credentials.
    for (const std::string& target : std::vector<std::string>{"/fdsnws/station/1/query?" + channels, "/fdsnws/station/1/query?" + channels + "&includerestricted=true",
          "/fdsnws/station/1/query?level=response&sta=L%3FM&cha=BH%3F", "/fdsnws/availability/1/query?sta=LOM",
          "/fdsnws/availability/1/extent?format=json&sta=L*", "/fdsnws/availability/1/query?format=request&sta=LOM"}) {
        auto r = open.Get(target);
        ASSERT_TRUE(r) << target;
        EXPECT_FALSE(has_bhz(r)) << target << r->body;
    }
    auto r = open.Get("/fdsnws/station/1/query?level=channel&sta=LOM&cha=BHZ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(mseed_channels(open.Get("/fdsnws/dataselect/1/query?sta=LOM&start=2026-03-01&end=2026-03-03")), open_set);
    EXPECT_EQ(mseed_channels(open.Post("/fdsnws/dataselect/1/query", post, "text/plain")), open_set);
    r = open.Get("/fdsnws/dataselect/1/query?sta=LOM&cha=BHZ&start=2026-03-01&end=2026-03-03");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    r = open.Get("/fdsnws/dataselect/1/queryauth?sta=LOM&start=2026-03-01&end=2026-03-03");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_NE(r->get_header_value("WWW-Authenticate").find("Digest realm=\"FDSN\""), std::string::npos);
    // A wrong password.
    r = wrong.Get("/fdsnws/station/1/queryauth?" + channels);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_FALSE(has_bhz(r)) << r->body;
    // The user.
    EXPECT_TRUE(has_bhz(user.Get("/fdsnws/station/1/queryauth?" + channels)));
    EXPECT_FALSE(has_bhz(user.Get("/fdsnws/station/1/queryauth?" + channels + "&includerestricted=false")));
    EXPECT_EQ(mseed_channels(user.Get("/fdsnws/dataselect/1/queryauth?sta=LOM&start=2026-03-01&end=2026-03-03")), all);
    EXPECT_EQ(mseed_channels(user.Post("/fdsnws/dataselect/1/queryauth", post, "text/plain")), all);
}

// ObsPy's FDSN client finds the services with no mapping and reads them:
// tests/support/obspy_fdsn.py holds the checks. Each station answer is
// valid against the StationXML schema. The campaign has its REC.mseed
// files, whose records the answers send.
TEST(Serve, ObspysFdsnClient) {
    KELDRO_NEED_OBSPY(pythonpath);
    e2e::TempDir tmp;
    e2e::sds_campaign(tmp, true, {"--format", "both"});
    ASSERT_EQ(e2e::run({KELDRO_BATCH_EXE, "export-sds", tmp / "out", tmp / "sds"}).status, 0);
    htdigest(tmp / "users", "alice", "s3cret");
    Served server(tmp / "out", {"--auth", tmp / "users"});
    Served small(tmp / "out", {"--max-samples", "1000"});
    httplib::Client http("127.0.0.1", server.port());
    for (const char* level : {"network", "station", "channel", "response"}) {
        SCOPED_TRACE(level);
        auto res = http.Get(std::string("/fdsnws/station/1/query?level=") + level);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        e2e::write_file(tmp / "level.xml", res->body);
        const e2e::RunResult lint = e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, tmp / "level.xml"});
        EXPECT_EQ(lint.status, 0) << lint.err;
    }
    nlohmann::json cfg{{"base_url", server.base_url()},
                       {"small_url", small.base_url()},
                       {"sds", tmp / "sds"},
                       {"schema", std::string(KELDRO_SOURCE_DIR) + "/tests/data/schemas/fdsnws-availability-1.0.schema.json"},
                       {"stationxml", tmp / "out/campaign.xml"},
                       {"user", "alice"},
                       {"password", "s3cret"},
                       {"restricted", true}};
    e2e::write_file(tmp / "settings.json", cfg.dump());
    const e2e::RunResult r = e2e::run_obspy(pythonpath, "obspy_fdsn.py", {tmp / "settings.json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" checks, 0 wrong"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
