// miniSEED written through libmseed and read back with libmseed's own
// reader: samples, codes, times, record layout, the split into day files at
// midnight UTC and their replacement on a second export.
#include <gtest/gtest.h>
#include <libmseed.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mseed/export.h"
#include "mseed/mseed.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "wfdisc_read/wfdisc_read.h"

namespace {

struct Record {
    std::string srcname;
    int reclen;
    int encoding;
    int byteorder;
    char quality;
    int64_t start;
    int64_t samples;
};

// Every record of a file, in file order.
std::vector<Record> records_of(const std::string& path) {
    std::vector<Record> out;
    MSRecord* msr = nullptr;
    int rc;
    while ((rc = ms_readmsr(&msr, path.c_str(), -1, nullptr, nullptr, 1, 0, 0)) == MS_NOERROR) {
        char name[64];
        msr_srcname(msr, name, 0);
        out.push_back(Record{name, msr->reclen, msr->encoding, msr->byteorder, msr->dataquality,
                             msr->starttime, msr->samplecnt});
    }
    EXPECT_EQ(rc, MS_ENDOFFILE) << path;
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return out;
}

struct Trace {
    std::string net, sta, loc, chan;
    int64_t start;
    double rate;
    std::vector<int32_t> samples;
};

// The traces of a file as libmseed joins them.
std::vector<Trace> traces_of(const std::string& path) {
    MSTraceGroup* group = nullptr;
    EXPECT_EQ(ms_readtraces(&group, path.c_str(), 0, -1.0, -1.0, 1, 1, 1, 0), MS_NOERROR) << path;
    std::vector<Trace> out;
    for (MSTrace* t = group ? group->traces : nullptr; t; t = t->next) {
        EXPECT_EQ(t->sampletype, 'i');
        auto* s = static_cast<int32_t*>(t->datasamples);
        out.push_back(Trace{t->network, t->station, t->location, t->channel, t->starttime, t->samprate,
                            std::vector<int32_t>(s, s + t->numsamples)});
    }
    mst_freegroup(&group);
    return out;
}

std::vector<int32_t> test_samples(size_t n, int32_t seed) {
    std::vector<int32_t> v(n);
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    int32_t level = 0;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Steps of very different sizes, so that every Steim-2 width is used.
        const int bits = 1 + static_cast<int>(x >> 27) % 26;
        level += static_cast<int32_t>((x >> 4) & ((1u << bits) - 1)) - (1 << (bits - 1));
        if (level > (1 << 28) || level < -(1 << 28)) level /= 2;  // Steim-2 holds differences of 30 bits
        v[i] = level;
    }
    return v;
}

mseed::TraceSource source_of(const mseed::Codes& codes, int64_t start_us, double rate,
                             const std::vector<int32_t>& samples) {
    mseed::TraceSource s;
    s.codes = codes;
    s.start_us = start_us;
    s.rate = rate;
    s.nsamp = static_cast<int64_t>(samples.size());
    s.read = [&samples](int64_t first, size_t count, int32_t* out) {
        std::copy_n(samples.begin() + first, count, out);
    };
    return s;
}

TEST(Mseed, TraceReadsBackWithItsSamplesCodesTimeAndRecordLayout) {
    e2e::TempDir dir;
    const std::vector<int32_t> samples = test_samples(200000, 7);
    const int64_t start = 1772366400LL * 1000000 + 123456;  // to the microsecond
    for (int reclen : {512, 4096, 8192}) {
        SCOPED_TRACE(reclen);
        const std::string path = dir / ("t" + std::to_string(reclen) + ".mseed");
        mseed::write_atomically(path, [&](const mseed::RecordSink& sink) {
            mseed::TraceWriter w({"XX", "KTV", "00", "SHZ"}, start, 250.0, reclen, sink);
            // In pieces of odd sizes, as a stream delivers them.
            for (size_t at = 0; at < samples.size();) {
                size_t n = std::min<size_t>(samples.size() - at, 777 + at % 50000);
                w.add(samples.data() + at, n);
                at += n;
            }
            w.finish();
            EXPECT_EQ(w.samples(), static_cast<int64_t>(samples.size()));
        });
        std::vector<Trace> t = traces_of(path);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].net + "." + t[0].sta + "." + t[0].loc + "." + t[0].chan, "XX.KTV.00.SHZ");
        EXPECT_EQ(t[0].start, start);
        EXPECT_DOUBLE_EQ(t[0].rate, 250.0);
        EXPECT_TRUE(t[0].samples == samples);
        const std::vector<Record> recs = records_of(path);
        ASSERT_GT(recs.size(), 2u);
        EXPECT_EQ(static_cast<int64_t>(e2e::read_file(path).size()), static_cast<int64_t>(recs.size()) * reclen);
        for (const Record& r : recs) {
            EXPECT_EQ(r.reclen, reclen);
            EXPECT_EQ(r.encoding, DE_STEIM2);
            EXPECT_EQ(r.byteorder, 1);  // big-endian
            EXPECT_EQ(r.quality, 'D');
        }
    }
}

TEST(Mseed, RecordLengthsAndCodesOutsideSeedAreRefused) {
    for (int n : {512, 1024, 2048, 4096, 8192}) EXPECT_TRUE(mseed::valid_record_length(n)) << n;
    for (int n : {0, 256, 1000, 4095, 16384, -4096}) {
        EXPECT_FALSE(mseed::valid_record_length(n)) << n;
        EXPECT_THROW(mseed::TraceWriter({"XX", "KTV", "", "SHZ"}, 0, 100, n, [](const char*, int) {}),
                     mseed::Error);
    }
    const struct {
        mseed::Codes codes;
        const char* message;
    } bad[] = {
        {{"", "KTV", "", "SHZ"}, "network code '' is not 1-2 upper-case letters or digits"},
        {{"XX", "KTVABC", "", "SHZ"}, "station code 'KTVABC' is not 1-5 upper-case letters or digits"},
        {{"XX", "KTV", "001", "SHZ"}, "location code '001' is not 0-2 upper-case letters or digits"},
        {{"XX", "KTV", "", "shz"}, "channel code 'shz' is not 1-3 upper-case letters or digits"},
        {{"XX", "KTV", "", "CH00"}, "channel code 'CH00' is not 1-3 upper-case letters or digits"},
    };
    for (const auto& b : bad) EXPECT_EQ(mseed::check_codes(b.codes), b.message);
    EXPECT_EQ(mseed::check_codes({"XX", "KTV", "", "SHZ"}), "");
}

// Two channels, one of them in two traces given out of time order, over the
// midnight that ends a leap year.
TEST(Mseed, DayFilesSplitAtMidnightInTimeOrderAndAreReplacedWhole) {
    e2e::TempDir dir;
    const int64_t midnight = 1735689600LL * 1000000;  // 2025-01-01 00:00:00 UTC
    const std::vector<int32_t> a = test_samples(2000, 1);  // 23:59:50 .. 00:00:10 at 100 Hz
    const std::vector<int32_t> b = test_samples(500, 2);   // 00:00:30 .. 00:00:35
    const std::vector<int32_t> z = test_samples(1500, 3);  // 23:59:59.5 at 50 Hz
    const mseed::Codes n{"XX", "KTV", "", "SHN"}, e{"XX", "KTV", "", "SHE"};
    const std::vector<mseed::TraceSource> traces = {
        source_of(n, midnight + 30000000, 100, b),
        source_of(n, midnight - 10000000, 100, a),
        source_of(e, midnight - 500000, 50, z),
    };
    const std::vector<mseed::DayFile> plan = mseed::plan_days(traces);
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0].path, "2024/XX/KTV/SHE.D/XX.KTV..SHE.D.2024.366");
    EXPECT_EQ(plan[1].path, "2024/XX/KTV/SHN.D/XX.KTV..SHN.D.2024.366");
    EXPECT_EQ(plan[2].path, "2025/XX/KTV/SHE.D/XX.KTV..SHE.D.2025.001");
    EXPECT_EQ(plan[3].path, "2025/XX/KTV/SHN.D/XX.KTV..SHN.D.2025.001");
    ASSERT_EQ(plan[3].pieces.size(), 2u);
    EXPECT_EQ(plan[3].pieces[0].trace, 1u);  // the earlier trace first
    EXPECT_EQ(plan[3].pieces[0].first, 1000);
    EXPECT_EQ(plan[3].pieces[1].trace, 0u);

    // A day file from before is replaced, not added to.
    ASSERT_EQ(::system(("mkdir -p " + dir / "sds/2025/XX/KTV/SHN.D").c_str()), 0);
    e2e::write_file(dir / "sds/2025/XX/KTV/SHN.D/XX.KTV..SHN.D.2025.001", std::string(8192, 'x'));
    const std::vector<std::string> written = mseed::write_days(dir / "sds", traces, 512);
    ASSERT_EQ(written.size(), 4u);
    const auto first = e2e::snapshot(dir / "sds");

    const std::string root = dir / "sds/";
    struct Want {
        std::string file;
        std::vector<std::pair<int64_t, std::vector<int32_t>>> traces;  // start, samples
    };
    const std::vector<Want> want = {
        {"2024/XX/KTV/SHN.D/XX.KTV..SHN.D.2024.366", {{midnight - 10000000, {a.begin(), a.begin() + 1000}}}},
        {"2025/XX/KTV/SHN.D/XX.KTV..SHN.D.2025.001",
         {{midnight, {a.begin() + 1000, a.end()}}, {midnight + 30000000, b}}},
        {"2024/XX/KTV/SHE.D/XX.KTV..SHE.D.2024.366", {{midnight - 500000, {z.begin(), z.begin() + 25}}}},
        {"2025/XX/KTV/SHE.D/XX.KTV..SHE.D.2025.001", {{midnight, {z.begin() + 25, z.end()}}}},
    };
    for (const Want& w : want) {
        SCOPED_TRACE(w.file);
        const std::vector<Trace> got = traces_of(root + w.file);
        ASSERT_EQ(got.size(), w.traces.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, w.traces[i].first);
            EXPECT_TRUE(got[i].samples == w.traces[i].second);
        }
        const std::vector<Record> recs = records_of(root + w.file);
        int64_t count = 0;
        for (size_t i = 0; i < recs.size(); ++i) {
            if (i > 0) {
                EXPECT_GT(recs[i].start, recs[i - 1].start);
            }
            count += recs[i].samples;
        }
        int64_t total = 0;
        for (const auto& t : w.traces) total += static_cast<int64_t>(t.second.size());
        EXPECT_EQ(count, total);  // no record twice
    }

    // A second export of the same traces changes no byte and leaves no temporary file.
    mseed::write_days(dir / "sds", traces, 512);
    EXPECT_EQ(e2e::folder_changes(first, e2e::snapshot(dir / "sds")), "");
}

// A recording converted by keldro-batch with --format both: its REC.mseed
// read back equal to the i4 sample files, with their codes and start.
TEST(Mseed, CampaignMseedReadsBackEqualToItsSampleFiles) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc spec = ruvagen::sample_preset();
    spec.second = 7;
    spec.ms = 25;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src/site").c_str()), 0);
    ASSERT_EQ(ruvagen::write_file(spec, dir / "src/site/rec.rvd"), 0);
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--format", "both",
                                 "--network", "XX", "--location", "10", "--progress", "lines"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const std::string wfd = dir / "out/site/rec.wfdisk";
    css::Wfdisc wf = css::read_wfdisc(wfd);
    ASSERT_EQ(wf.lines.size(), 4u);
    const std::vector<Trace> got = traces_of(dir / "out/site/rec.mseed");
    ASSERT_EQ(got.size(), wf.lines.size());
    for (const css::WfdiscLine& line : wf.lines) {
        SCOPED_TRACE(line.chan);
        auto it = std::find_if(got.begin(), got.end(), [&](const Trace& t) { return t.chan == line.chan; });
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->net + "." + it->sta + "." + it->loc, "XX.KTV.10");
        EXPECT_EQ(it->start, mseed::to_us(line.time));
        EXPECT_DOUBLE_EQ(it->rate, line.smprate);
        const std::string bytes = e2e::read_file(line.path);
        std::vector<int32_t> want(bytes.size() / 4);
        std::memcpy(want.data(), bytes.data(), bytes.size());
        ASSERT_EQ(want.size(), static_cast<size_t>(line.nsamp));
        EXPECT_TRUE(it->samples == want);
    }
    for (const Record& rec : records_of(dir / "out/site/rec.mseed")) EXPECT_EQ(rec.reclen, 4096);
    // Nothing half-written is left in the tree.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "out/site"))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

// Traces packed on several threads give the bytes of packing them one after
// another.
TEST(Mseed, ThreadsDoNotChangeTheFile) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc spec = ruvagen::sample_preset();
    spec.blocks = 400;
    ASSERT_EQ(ruvagen::write_file(spec, dir / "rec.rvd"), 0);
    e2e::RunOptions run;
    run.cwd = dir.path();
    ASSERT_EQ(e2e::run({e2e::keldro_exe(), "rec.rvd"}, run).status, 0);
    const css::Wfdisc wf = css::read_wfdisc(dir / "rec.wfdisk");
    ASSERT_EQ(wf.lines.size(), 4u);
    mseed::ExportOptions opt;
    opt.network = "XX";
    opt.record_length = 512;
    opt.threads = 1;
    const mseed::ExportResult one = mseed::write_wfdisc_mseed(wf, opt, dir / "one.mseed");
    const std::string want = e2e::read_file(dir / "one.mseed");
    ASSERT_GT(one.records, 40);
    EXPECT_EQ(static_cast<int64_t>(want.size()), one.records * 512);
    int64_t samples = 0;
    for (const Trace& t : traces_of(dir / "one.mseed")) samples += static_cast<int64_t>(t.samples.size());
    EXPECT_EQ(samples, one.samples);
    for (unsigned threads : {2u, 3u, 4u}) {
        SCOPED_TRACE(threads);
        opt.threads = threads;
        const mseed::ExportResult many = mseed::write_wfdisc_mseed(wf, opt, dir / "many.mseed");
        EXPECT_EQ(many.records, one.records);
        EXPECT_TRUE(e2e::read_file(dir / "many.mseed") == want);
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();  // no temporary left
    }
}

// keldro-batch convert --format mseed: record lengths outside the range are
// usage errors; a channel without a SEED code, or no network code, fails
// that recording naming the channel, and leaves none of its outputs.
TEST(Mseed, CampaignRefusals) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc spec = ruvagen::sample_preset();
    spec.names = {"SHZ", "shn", "SHE", "BHZ"};
    spec.blocks = 2;
    ASSERT_EQ(ruvagen::write_file(spec, dir / "rec.rvd"), 0);
    const std::string failed = "failed    " + dir / "rec.rvd" + ": Cannot write rec.mseed: rec.wfdisk: ";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;  // in standard error for status 2, else in standard output
    } cases[] = {
        {{"--network", "XX", "--record-length", "1000"}, 2,
         "--record-length: 1000 is not a power of two from 512 to 8192\n"},
        {{"--network", "XX", "--record-length", "16384"}, 2,
         "--record-length: 16384 is not a power of two from 512 to 8192\n"},
        {{"--network", "XX", "--record-length", "256"}, 2,
         "--record-length: 256 is not a power of two from 512 to 8192\n"},
        {{"--network", "XX"}, 1,
         failed + "line 2 (KTV shn): channel 'shn' is not a SEED channel code (1-3 upper-case letters or digits)\n"},
        {{}, 1, failed + "line 1 (KTV SHZ): no network code for channel 'SHZ'; --network gives one\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string out = dir / ("out" + std::to_string(++n));  // a campaign of its own
        std::vector<std::string> argv = {KELDRO_BATCH_EXE, "convert", dir / "rec.rvd", "--out", out,
                                         "--format", "mseed", "--progress", "lines"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        e2e::RunResult r = e2e::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.text), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(e2e::exists(out + "/rec.mseed"));
        EXPECT_FALSE(e2e::exists(out + "/rec.wfdisk"));
    }
}

}  // namespace
