// libFuzzer target: arbitrary bytes as a recording file, converted through
// the same library call keldro makes, into a temporary output folder that a
// failed run must leave empty.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/conversion.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "recording/plan.h"
#include "samples/convert.h"
#include "wfdisc/header_pass.h"
#include "wfdisc/wfdisc.h"

namespace {

std::string g_dir;    // per-process folder: the input file and out/
std::string g_input;  // Linux path of the input file
std::string g_out;    // Linux path of the output folder
std::string g_fname;  // output base name in backslash form

void remove_tree() {
    if (g_dir.empty()) return;
    if (DIR* d = opendir(g_out.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((g_out + "/" + e->d_name).c_str());
        closedir(d);
    }
    ::rmdir(g_out.c_str());
    ::unlink(g_input.c_str());
    ::rmdir(g_dir.c_str());
}

// Names left in the output folder ("" when it is empty).
std::string leftovers() {
    std::string names;
    if (DIR* d = opendir(g_out.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names += std::string(" ") + e->d_name;
        closedir(d);
    }
    return names;
}

int64_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// After a successful run into the empty folder: every wfdisc line keeps its
// 283 columns, and every sample file holds the samples its line announces
// (more when a negative time limit ended the header pass's walk early) and
// what the result says was written.
void check_outputs(const RecordingPlan& plan, const ConvertResult& res, int width) {
    std::string text;
    {
        int fd = ::open(res.wfdisc_path.c_str(), O_RDONLY);
        if (fd < 0) std::abort();
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    if (text.size() != plan.walk.ch.size() * (kLineWidth + 2) || res.channels.size() != plan.walk.ch.size()) {
        std::fprintf(stderr, "fuzz: wfdisc file of %zu bytes for %zu lines\n", text.size(),
                     plan.walk.ch.size());
        std::abort();
    }
    for (size_t i = 0; i < plan.walk.ch.size(); ++i)
        if (text.compare(i * (kLineWidth + 2) + kLineWidth, 2, "\r\n") != 0) {
            std::fprintf(stderr, "fuzz: wfdisc line %zu is not %zu columns\n", i + 1, kLineWidth);
            std::abort();
        }
    for (const ChannelOutput& c : res.channels) {
        const wfdisc& w = c.line;
        int64_t want = static_cast<int64_t>(w.nsamp) * width;
        int64_t got = size_of(g_out + "/" + w.dfile);
        if (w.foff != 0 || got != c.bytes || got < want || (plan.tlim >= 0 && got != want)) {
            std::fprintf(stderr,
                         "fuzz: %s holds %lld bytes (%lld reported), its line says foff %lld, nsamp %d (x%d)\n",
                         w.dfile, static_cast<long long>(got), static_cast<long long>(c.bytes),
                         static_cast<long long>(w.foff), w.nsamp, width);
            std::abort();
        }
    }
}

void write_input(const uint8_t* data, size_t size) {
    int fd = ::open(g_input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror("fuzz: cannot write the input file");
        std::abort();
    }
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w <= 0) {
            std::perror("fuzz: cannot write the input file");
            std::abort();
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed by default: the passes write their sample files here.
    const char* base = std::getenv("KELDRO_FUZZ_TMP");
    if (!base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/keldro-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("fuzz: mkdtemp");
        std::abort();
    }
    g_dir = tmpl;
    g_input = g_dir + "/rec.rvd";
    g_out = g_dir + "/out";
    if (::mkdir(g_out.c_str(), 0700) != 0) {
        std::perror("fuzz: mkdir");
        std::abort();
    }
    g_fname = to_backslash_form(g_out + "/rec.rvd");
    std::atexit(remove_tree);

    // The passes print their progress; libFuzzer reports on stderr.
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0 lies before the configuration block and is never read by the
    // converter: it picks the output type.
    static const char* const types[] = {"i2", "i4", "f4", "f8"};
    const std::string newtype = types[size > 0 ? data[0] % 4 : 1];
    const int width = sample_width(newtype);

    write_input(data, size);
    // Harness limit, not the converter's: a small file can describe blocks
    // of up to 16 x 8 MiB of samples that the data pass must write out in
    // full (zero-filled past the end of the file), hundreds of MiB to GiB per
    // input. Such inputs would dominate the fuzzing time, so above 8 MiB of
    // output only the plan and the header checks run on them.
    RecordingPlan plan;
    {
        InFile in;
        if (in_open(g_input, in) != 0) std::abort();
        std::string why;
        int r = make_recording_plan(in, plan, why);
        in_close(in);
        if (r == 0 && plan.data_blocks * (plan.walk.data_len / 2) * width > (int64_t{8} << 20)) {
            check_header(plan, g_fname, why);
            return 0;
        }
    }

    ConvertRequest req;
    req.input = g_input;
    req.base = g_fname;
    req.newtype = newtype;
    ConvertResult res = convert_recording(req);
    if (res.outcome.good()) {
        check_outputs(plan, res, width);
        ::unlink(res.wfdisc_path.c_str());
        for (const ChannelOutput& c : res.channels) ::unlink(c.path.c_str());
    }
    // A failed run must leave the folder as it was, and a successful one
    // nothing but its outputs: empty again now.
    std::string left = leftovers();
    if (!left.empty()) {
        std::fprintf(stderr, "fuzz: files left in the output folder:%s\n", left.c_str());
        std::abort();
    }
    return 0;
}
