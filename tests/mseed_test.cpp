// miniSEED written through libmseed and read back with libmseed's own
// reader: samples, codes, times, record layout, the split into day files at
// midnight UTC and their replacement on a second export.
#include <gtest/gtest.h>
#include <libmseed.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mseed/export.h"
#include "mseed/mseed.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"
#include "support/mseed_read.h"
#include "support/recordings.h"
#include "wfdisc_read/wfdisc_read.h"

namespace {

// One miniSEED record as its header describes it, without its samples: the tests use it to check
// the layout of a file, where Trace gives the joined samples. `start` is in microseconds since
// 1970, as libmseed counts time, and `samples` is the count the header claims.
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
    // A record length of -1 lets libmseed find the length from the record itself, so one reader
    // serves 512 to 8192 bytes. The flags after the two null pointers skip what is not a data
    // record, leave the samples packed and keep libmseed quiet.
    while ((rc = ms_readmsr(&msr, path.c_str(), -1, nullptr, nullptr, 1, 0, 0)) == MS_NOERROR) {
        char name[64];
        msr_srcname(msr, name, 0);
        out.push_back(Record{name, msr->reclen, msr->encoding, msr->byteorder, msr->dataquality,
                             msr->starttime, msr->samplecnt});
    }
    // The loop stops on an error as well as at the end. Without this check a file that is damaged
    // half way would pass as a shorter but valid list of records.
    EXPECT_EQ(rc, MS_ENDOFFILE) << path;
    // ms_readmsr keeps the open file and its position between calls. This call without a file name
    // closes it and frees `msr`; the next file read would otherwise start from leftover state.
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return out;
}

using e2e::Trace;
using e2e::traces_of;

// The signed counts c = u - 32767 of an i4 sample file, which holds the
// recorded u: what miniSEED carries.
std::vector<int32_t> counts_of_i4(const std::string& path) {
    const std::string bytes = e2e::read_file(path);
    // Four bytes a sample in the host's byte order, so this fits files of type i4 alone. After the
    // shift a recorded 0 becomes -32767, 32767 becomes 0 and 65535 becomes 32768.
    std::vector<int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    for (int32_t& x : v) x -= 32767;
    return v;
}

// Repeatable noise for the packing tests: the same `n` and `seed` give the same samples in each
// run. A 32-bit generator, whose unsigned overflow is well defined, picks the width of a step and
// then the step itself, and `level` adds the steps up.
std::vector<int32_t> test_samples(size_t n, int32_t seed) {
    std::vector<int32_t> v(n);
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    int32_t level = 0;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Steps of very different sizes, so that every Steim-2 width is used.
        const int bits = 1 + static_cast<int>(x >> 27) % 26;
        // A step of `bits` bits lies from -2^(bits-1) to 2^(bits-1) - 1: 1 bit gives -1 or 0, 26
        // bits give -33554432 to 33554431. Both signs occur, so the level wanders instead of
        // climbing.
        level += static_cast<int32_t>((x >> 4) & ((1u << bits) - 1)) - (1 << (bits - 1));
        // Halving keeps the difference to the previous sample small too. That sample is at most
        // 2^28 in size and the halved level still at least 2^27, so the jump back stays within
        // 2^27, well below the 2^29 that a signed 30-bit difference reaches.
        if (level > (1 << 28) || level < -(1 << 28)) level /= 2;  // Steim-2 holds differences of 30 bits
        v[i] = level;
    }
    return v;
}

// Wraps a vector as the trace that the planning and packing calls take. `start_us` is the time of
// sample 0 in microseconds since 1970 and `rate` is in Hz; the samples are handed out on request
// through `read`.
mseed::TraceSource source_of(const mseed::Codes& codes, int64_t start_us, double rate,
                             const std::vector<int32_t>& samples) {
    mseed::TraceSource s;
    s.codes = codes;
    s.start_us = start_us;
    s.rate = rate;
    s.nsamp = static_cast<int64_t>(samples.size());
    // The vector is held by reference, not copied: it must outlive the TraceSource and must not be
    // resized meanwhile, so a temporary cannot be passed here. There is no bounds check; `first +
    // count` has to stay within `nsamp`.
    s.read = [&samples](int64_t first, size_t count, int32_t* out) {
        std::copy_n(samples.begin() + first, count, out);
    };
    return s;
}

// Packs one long trace at three record lengths and reads each file twice: as a joined trace for
// samples, codes, start and rate, and as single records for the layout. Both views are needed,
// since a joined trace hides how the records were cut.
TEST(Mseed, TraceReadsBackWithItsSamplesCodesTimeAndRecordLayout) {
    e2e::TempDir dir;
    const std::vector<int32_t> samples = test_samples(200000, 7);
    // The time in a SEED record header counts steps of 100 microseconds. The last 56 of these
    // 123456 microseconds therefore come back only if the writer stores them besides that field.
    const int64_t start = 1772366400LL * 1000000 + 123456;  // to the microsecond
    for (int reclen : {512, 4096, 8192}) {
        SCOPED_TRACE(reclen);
        const std::string path = dir / ("t" + std::to_string(reclen) + ".mseed");
        mseed::write_atomically(path, [&](const mseed::RecordSink& sink) {
            mseed::TraceWriter w({"XX", "KTV", "00", "SHZ"}, start, 250.0, reclen, sink);
            // In pieces of odd sizes, as a stream delivers them.
            for (size_t at = 0; at < samples.size();) {
                // The pieces grow and then hover just below 50000: 777, 1554, 3108, 6216 and so on
                // up to 49728, then 49456, 48912 and the remaining 2953. Their edges have no
                // relation to record edges, so a writer that lost or repeated a sample between two
                // add() calls would be caught.
                size_t n = std::min<size_t>(samples.size() - at, 777 + at % 50000);
                w.add(samples.data() + at, n);
                at += n;
            }
            // Has to run while the sink is still there: samples that do not fill a record must
            // reach the file before write_atomically returns. The count is compared after it, when
            // the trace is complete.
            w.finish();
            EXPECT_EQ(w.samples(), static_cast<int64_t>(samples.size()));
        });
        std::vector<Trace> t = traces_of(path);
        // A single trace also proves that the record times join up. A record whose start was off
        // by more than the reader tolerates would begin a second trace.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].net + "." + t[0].sta + "." + t[0].loc + "." + t[0].chan, "XX.KTV.00.SHZ");
        EXPECT_EQ(t[0].start, start);
        EXPECT_DOUBLE_EQ(t[0].rate, 250.0);
        EXPECT_TRUE(t[0].samples == samples);
        const std::vector<Record> recs = records_of(path);
        ASSERT_GT(recs.size(), 2u);
        // The size is exactly the record count times the length, so the short last record is
        // padded to full length and nothing lies between the records or after them.
        EXPECT_EQ(static_cast<int64_t>(e2e::read_file(path).size()), static_cast<int64_t>(recs.size()) * reclen);
        for (const Record& r : recs) {
            EXPECT_EQ(r.reclen, reclen);
            EXPECT_EQ(r.encoding, DE_STEIM2);
            EXPECT_EQ(r.byteorder, 1);  // big-endian
            EXPECT_EQ(r.quality, 'D');
        }
    }
}

// The space estimate of a run rests on this bound: the records of the
// hardest 16-bit counts to compress (every difference 65535, one to a word)
// reach it, and no record more; smooth counts take far less.
TEST(Mseed, Steim2BoundHoldsForTheWorstSixteenBitCounts) {
    for (int reclen : {512, 4096, 8192}) {
        for (int64_t n : {int64_t{1}, int64_t{943}, int64_t{944}, int64_t{100000}}) {
            SCOPED_TRACE(std::to_string(reclen) + " " + std::to_string(n));
            std::vector<int32_t> worst(static_cast<size_t>(n)), smooth(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) {
                worst[static_cast<size_t>(i)] = i % 2 ? 32768 : -32767;
                smooth[static_cast<size_t>(i)] = static_cast<int32_t>(i % 7);
            }
            auto bytes_of = [&](const std::vector<int32_t>& v) {
                int64_t bytes = 0;
                mseed::TraceWriter w({"XX", "KTV", "00", "SHZ"}, 0, 100.0, reclen,
                                     [&](const char*, int length) { bytes += length; });
                w.add(v.data(), v.size());
                w.finish();
                return bytes;
            };
            EXPECT_EQ(bytes_of(worst), mseed::steim2_max_bytes(n, reclen));
            if (n >= 100000) {
                EXPECT_LT(bytes_of(smooth) * 4, mseed::steim2_max_bytes(n, reclen));
            }
        }
    }
    EXPECT_EQ(mseed::steim2_max_bytes(0, 4096), 0);
}

TEST(Mseed, RecordLengthsAndCodesOutsideSeedAreRefused) {
    for (int n : {512, 1024, 2048, 4096, 8192}) EXPECT_TRUE(mseed::valid_record_length(n)) << n;
    // The refused lengths fail in different ways: 0 and 256 are too small, 1000 and 4095 lie in
    // the range but are no powers of two, 16384 is a power of two but too large, and -4096 has a
    // valid size with the wrong sign.
    for (int n : {0, 256, 1000, 4095, 16384, -4096}) {
        EXPECT_FALSE(mseed::valid_record_length(n)) << n;
        // The constructor itself must refuse, before a sample is added, so an empty sink is enough
        // here.
        EXPECT_THROW(mseed::TraceWriter({"XX", "KTV", "", "SHZ"}, 0, 100, n, [](const char*, int) {}),
                     mseed::Error);
    }
    // One code is wrong in each row, so the message can only be about that one. The texts are
    // compared whole because users read them.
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
    // An empty string means that the codes are accepted. The location may be empty, as here, while
    // the empty network in the first bad row is refused.
    EXPECT_EQ(mseed::check_codes({"XX", "KTV", "", "SHZ"}), "");
}

// Two channels, one of them in two traces given out of time order, over the
// midnight that ends a leap year.
TEST(Mseed, DayFilesSplitAtMidnightInTimeOrderAndAreReplacedWhole) {
    e2e::TempDir dir;
    // The start of a UTC day, which the traces below straddle. 2024 is a leap year, so the day
    // before is number 366 and the day after is 001 of another year folder.
    const int64_t midnight = 1735689600LL * 1000000;  // 2025-01-01 00:00:00 UTC
    const std::vector<int32_t> a = test_samples(2000, 1);  // 23:59:50 .. 00:00:10 at 100 Hz
    const std::vector<int32_t> b = test_samples(500, 2);   // 00:00:30 .. 00:00:35
    const std::vector<int32_t> z = test_samples(1500, 3);  // 23:59:59.5 at 50 Hz
    // Both channels share network, station and an empty location, which shows as two dots in the
    // file names: XX.KTV..SHN.
    const mseed::Codes n{"XX", "KTV", "", "SHN"}, e{"XX", "KTV", "", "SHE"};
    // Trace 0 is the later piece of SHN and trace 1 the earlier one, so the plan has to sort by
    // time and cannot rely on the order given. The sources refer to `a`, `b` and `z`, which live
    // to the end of the test.
    const std::vector<mseed::TraceSource> traces = {
        source_of(n, midnight + 30000000, 100, b),
        source_of(n, midnight - 10000000, 100, a),
        source_of(e, midnight - 500000, 50, z),
    };
    const std::vector<mseed::DayFile> plan = mseed::plan_days(traces);
    // Two channels on two days make four files although there are three traces. They come sorted
    // by path: the year first, then SHE before SHN, although SHN was given first.
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0].path, "2024/XX/KTV/SHE.D/XX.KTV..SHE.D.2024.366");
    EXPECT_EQ(plan[1].path, "2024/XX/KTV/SHN.D/XX.KTV..SHN.D.2024.366");
    EXPECT_EQ(plan[2].path, "2025/XX/KTV/SHE.D/XX.KTV..SHE.D.2025.001");
    EXPECT_EQ(plan[3].path, "2025/XX/KTV/SHN.D/XX.KTV..SHN.D.2025.001");
    ASSERT_EQ(plan[3].pieces.size(), 2u);
    EXPECT_EQ(plan[3].pieces[0].trace, 1u);  // the earlier trace first
    // `first` is the index within the trace where the piece starts. Trace `a` begins 10 s before
    // midnight at 100 Hz, so samples 0 to 999 belong to the old day and sample 1000, exactly at
    // midnight, to the new one.
    EXPECT_EQ(plan[3].pieces[0].first, 1000);
    EXPECT_EQ(plan[3].pieces[1].trace, 0u);

    // A day file from before is replaced, not added to.
    ASSERT_EQ(::system(("mkdir -p " + dir / "sds/2025/XX/KTV/SHN.D").c_str()), 0);
    // Bytes that are not miniSEED, in the place of one of the four files. If the export appended
    // to the file or kept its tail, the reading and the sample counts below would fail.
    e2e::write_file(dir / "sds/2025/XX/KTV/SHN.D/XX.KTV..SHN.D.2025.001", std::string(8192, 'x'));
    const std::vector<std::string> written = mseed::write_days(dir / "sds", traces, 512);
    ASSERT_EQ(written.size(), 4u);
    const auto first = e2e::snapshot(dir / "sds");

    const std::string root = dir / "sds/";
    struct Want {
        std::string file;
        std::vector<std::pair<int64_t, std::vector<int32_t>>> traces;  // start, samples
    };
    // The expected contents, cut by hand from the inputs: `a` splits into 1000 and 1000 samples,
    // and `z`, which starts half a second before midnight at 50 Hz, into 25 and 1475.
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
        // The SHN file of the new day holds two traces: `a` ends at 00:00:10 and `b` starts at
        // 00:00:30, and that gap must stay a gap.
        ASSERT_EQ(got.size(), w.traces.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, w.traces[i].first);
            EXPECT_TRUE(got[i].samples == w.traces[i].second);
        }
        const std::vector<Record> recs = records_of(root + w.file);
        int64_t count = 0;
        for (size_t i = 0; i < recs.size(); ++i) {
            // Starts must rise strictly, so a record written twice would show as two equal starts.
            // The sample count below catches what this cannot: a record that is missing.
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
// read back equal to the signed counts of the i4 sample files, with their codes and start.
TEST(Mseed, CampaignMseedReadsBackEqualToItsSampleFiles) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();
    // Second 7 and ms 25 move the start off the preset's round time, so the comparison of start
    // times below would notice a conversion that drops them.
    desc.second = 7;
    desc.ms = 25;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src/site").c_str()), 0);
    ASSERT_EQ(ruvagen::write_file(desc, dir / "src/site/rec.rvd"), 0);
    // First as CSS only; asked for miniSEED, the recording is converted again.
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(e2e::exists(dir / "out/site/rec.mseed"));
    // Taken before miniSEED is asked for, so that the second run can be shown to leave these bytes
    // alone.
    const auto css_only = e2e::snapshot(dir / "out/site");
    r = e2e::run({KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--format", "both", "--network",
                  "XX", "--location", "10", "--progress", "lines"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The recording counts under miniSEED added and nowhere else. Counting it as converted or
    // changed too would tell the user that the CSS output differs.
    EXPECT_NE(r.out.find("Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 1 miniSEED added;"),
              std::string::npos)
        << r.out;
    auto both = e2e::snapshot(dir / "out/site");
    // rec.mseed is the one expected addition. With it taken out, the comparison also fails if the
    // second run left some other new file in the folder.
    both.erase("rec.mseed");
    EXPECT_EQ(e2e::folder_changes(css_only, both), "");  // the CSS files as they were

    const std::string wfd = dir / "out/site/rec.wfdisk";
    css::Wfdisc wf = css::read_wfdisc(wfd);
    ASSERT_EQ(wf.lines.size(), 4u);
    const std::vector<Trace> got = traces_of(dir / "out/site/rec.mseed");
    ASSERT_EQ(got.size(), wf.lines.size());
    for (const css::WfdiscLine& line : wf.lines) {
        SCOPED_TRACE(line.chan);
        // Looked up by channel code, so the test does not depend on the order of the traces in the
        // file. The equal counts checked above rule out a trace that no line accounts for.
        auto it = std::find_if(got.begin(), got.end(), [&](const Trace& t) { return t.chan == line.chan; });
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->net + "." + it->sta + "." + it->loc, "XX.KTV.10");
        // The wfdisc line gives its time in seconds and a trace in whole microseconds; to_us
        // brings both to the same unit, so they can be compared exactly.
        EXPECT_EQ(it->start, mseed::to_us(line.time));
        EXPECT_DOUBLE_EQ(it->rate, line.smprate);
        // Fits because both runs were made without --type and so wrote i4. With another type this
        // reading of four-byte integers would yield wrong numbers.
        const std::vector<int32_t> want = counts_of_i4(line.path);
        ASSERT_EQ(want.size(), static_cast<size_t>(line.nsamp));
        EXPECT_TRUE(it->samples == want);
    }
    // No --record-length was given, so 4096 is the default being checked here.
    for (const Record& rec : records_of(dir / "out/site/rec.mseed")) EXPECT_EQ(rec.reclen, 4096);
    // Nothing half-written is left in the tree.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "out/site"))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

// Traces packed on several threads give the bytes of packing them one after
// another.
TEST(Mseed, ThreadsDoNotChangeTheFile) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();
    // 400 blocks of 2 s at 100 Hz are 80000 samples in each of the four channels, enough for many
    // records of 512 bytes.
    desc.blocks = 400;
    ASSERT_EQ(ruvagen::write_file(desc, dir / "rec.rvd"), 0);
    e2e::RunOptions run;
    // keldro gets a relative name and no output folder, so it works in this directory and
    // rec.wfdisk appears beside the recording, where the next step reads it.
    run.cwd = dir.path();
    ASSERT_EQ(e2e::run({e2e::keldro_exe(), "rec.rvd"}, run).status, 0);
    const css::Wfdisc wf = css::read_wfdisc(dir / "rec.wfdisk");
    ASSERT_EQ(wf.lines.size(), 4u);
    mseed::ExportOptions opt;
    opt.network = "XX";
    opt.record_length = 512;
    // One thread sets the reference. The loop below changes this field alone, so a difference in
    // the bytes can only come from the threads.
    opt.threads = 1;
    const mseed::ExportResult one = mseed::write_wfdisc_mseed(wf, opt, dir / "one.mseed");
    const std::string want = e2e::read_file(dir / "one.mseed");
    // More than ten records a channel on average. With very few records, pieces put together in
    // the wrong order might go unnoticed.
    ASSERT_GT(one.records, 40);
    EXPECT_EQ(static_cast<int64_t>(want.size()), one.records * 512);
    int64_t samples = 0;
    for (const Trace& t : traces_of(dir / "one.mseed")) samples += static_cast<int64_t>(t.samples.size());
    EXPECT_EQ(samples, one.samples);
    // There are four traces to share out: two threads get equal shares, three cannot, and four may
    // take one each. The same output name is used each time, so the file is also replaced twice.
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
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();
    desc.names = {"SHZ", "shn", "SHE", "BHZ"};
    desc.blocks = 2;
    ASSERT_EQ(ruvagen::write_file(desc, dir / "rec.rvd"), 0);
    // The start shared by the messages of the failed recording. `dir / "rec.rvd"` needs no
    // brackets, because / binds tighter than +.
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
        // Neither the miniSEED nor the CSS index may remain: a recording counts as a whole, so a
        // failure in its last step takes back the outputs of the earlier ones.
        EXPECT_FALSE(e2e::exists(out + "/rec.mseed"));
        EXPECT_FALSE(e2e::exists(out + "/rec.wfdisk"));
    }
}

// Inode and modification time of every file below `dir`: a file replaced
// by a rename gets a new inode.
std::map<std::string, std::pair<ino_t, int64_t>> file_ids(const std::string& dir) {
    std::map<std::string, std::pair<ino_t, int64_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        // Folders are left out because their modification time changes whenever an entry in them
        // is made or renamed, which would look like a rewritten file.
        if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
        // The key is the path below `dir`, which must be given without a closing slash: one
        // character after it is cut off. The time is kept in nanoseconds, so two writes within the
        // same second still differ.
        out[e.path().string().substr(dir.size() + 1)] = {
            st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

// keldro-batch export-sds: a recording across midnight split into day files,
// a second export that changes nothing, and a new recording that rewrites
// only the day files it touches, without any record twice.
TEST(Mseed, CampaignSdsExport) {
    e2e::TempDir dir;
    // 30 blocks of 2 s from 23:59:30 put 30 s on each side of midnight: 3000 samples of each
    // channel on day 60 and 3000 on day 61.
    ruvagen::RecordingDesc a = ruvagen::sample_preset();  // 60 s, SHZ SHN SHE at 100 Hz and BHZ
    a.year = 2026;
    a.month = 3;
    a.day = 1;
    a.hour = 23;
    a.minute = 59;
    a.second = 30;
    // Copied from `a` once its date is set, so only what differs is given here: 00:10:00 on 2
    // March, entirely within day 61.
    ruvagen::RecordingDesc b = a;
    b.day = 2;
    b.hour = 0;
    b.minute = 10;
    b.second = 0;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    ASSERT_EQ(ruvagen::write_file(a, dir / "src/a.rvd"), 0);
    // An ASSERT in a lambda leaves the lambda and not the test. After a failed run the test goes
    // on, and the checks that follow fail as well.
    auto convert = [&] {
        e2e::RunResult r = e2e::run(
            {KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--progress", "lines"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    };
    // `summary` is searched for as a part of the output, so a call may give the full sentence or
    // just the counts at its end.
    auto export_sds = [&](const std::string& summary) {
        e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "export-sds", dir / "out", dir / "sds", "--network", "XX",
                                     "--record-length", "512"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
    };
    convert();
    export_sds("Exported 1 recordings into " + dir / "sds" + ": 8 day files written, 0 unchanged, 0 removed\n");
    const std::vector<std::string> chans = {"SHZ", "SHN", "SHE", "BHZ"};
    // The leading "0" fits days 10 to 99: day 60 becomes 060.
    auto day_file = [](const std::string& chan, int doy) {
        return "2026/XX/KTV/" + chan + ".D/XX.KTV.." + chan + ".D.2026.0" + std::to_string(doy);
    };
    const int64_t midnight = 1772409600LL * 1000000;  // 2026-03-02 00:00:00 UTC
    std::map<std::string, std::string> want_files;
    for (const std::string& c : chans) {
        SCOPED_TRACE(c);
        const std::vector<int32_t> css = counts_of_i4(dir / ("out/a." + c));
        ASSERT_EQ(css.size(), 6000u);
        const std::vector<Trace> before = traces_of(dir / ("sds/" + day_file(c, 60)));
        const std::vector<Trace> after = traces_of(dir / ("sds/" + day_file(c, 61)));
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(before[0].start, midnight - 30000000);
        EXPECT_EQ(after[0].start, midnight);
        // The cut is at sample 3000, the first at or after midnight: 30 s times 100 Hz. Together
        // the two halves cover the CSS samples once, with neither a gap nor an overlap.
        EXPECT_TRUE(before[0].samples == std::vector<int32_t>(css.begin(), css.begin() + 3000));
        EXPECT_TRUE(after[0].samples == std::vector<int32_t>(css.begin() + 3000, css.end()));
        // Only the keys matter here: they are compared with the files in the archive. The equal
        // sizes checked below, with each path found among the keys, prove that both sets are the
        // same.
        want_files[day_file(c, 60)] = want_files[day_file(c, 61)] = "";
    }
    auto first = e2e::snapshot(dir / "sds");
    auto first_ids = file_ids(dir / "sds");
    ASSERT_EQ(first.size(), want_files.size());
    for (const auto& [path, bytes] : first) EXPECT_TRUE(want_files.count(path)) << path;

    // Again: nothing is written.
    export_sds("0 day files written, 8 unchanged, 0 removed\n");
    EXPECT_EQ(e2e::folder_changes(first, e2e::snapshot(dir / "sds")), "");
    // Equal bytes alone would not show this: a file rewritten with the same contents has a new
    // inode or time. Unchanged ids prove that the files were left untouched.
    EXPECT_TRUE(file_ids(dir / "sds") == first_ids);

    // A new recording on the second day: only that day's files are rebuilt.
    ASSERT_EQ(ruvagen::write_file(b, dir / "src/b.rvd"), 0);
    convert();
    export_sds("Exported 2 recordings into " + dir / "sds" + ": 4 day files written, 4 unchanged, 0 removed\n");
    const auto second = e2e::snapshot(dir / "sds");
    const auto second_ids = file_ids(dir / "sds");
    ASSERT_EQ(second.size(), first.size());
    for (const std::string& c : chans) {
        SCOPED_TRACE(c);
        // Day 60 must keep both its bytes and its inode, day 61 must differ. Together with the
        // counts in the summary this shows that the choice of files to rebuild is made by day.
        EXPECT_TRUE(second.at(day_file(c, 60)) == first.at(day_file(c, 60)));
        EXPECT_TRUE(second_ids.at(day_file(c, 60)) == first_ids.at(day_file(c, 60)));
        EXPECT_FALSE(second.at(day_file(c, 61)) == first.at(day_file(c, 61)));
        const std::vector<int32_t> ca = counts_of_i4(dir / ("out/a." + c)), cb = counts_of_i4(dir / ("out/b." + c));
        const std::vector<Trace> got = traces_of(dir / ("sds/" + day_file(c, 61)));
        // The part of `a` after midnight ends at 00:00:30 and `b` starts at 00:10:00, 600000000
        // microseconds after midnight, so they stay two traces in one file.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].start, midnight);
        EXPECT_EQ(got[1].start, midnight + 600000000);
        EXPECT_TRUE(got[0].samples == std::vector<int32_t>(ca.begin() + 3000, ca.end()));
        EXPECT_TRUE(got[1].samples == cb);
        int64_t count = 0;
        for (const Record& rec : records_of(dir / ("sds/" + day_file(c, 61)))) count += rec.samples;
        EXPECT_EQ(count, 3000 + 6000);  // no record twice
    }
}

}  // namespace

// The SEED codes from a station table: net, loc and seedchan of a channel's
// row, --network and --location for what its row leaves empty (or when it
// has none), the channel name as the channel code without a seedchan; in
// REC.mseed and in the SDS day files, whose names follow a changed table.
TEST(Mseed, CampaignCodesFromStationTable) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();
    desc.names = {"SHZ", "shn", "SHE", "BHZ"};
    desc.year = 2026;
    desc.month = 3;
    desc.day = 1;
    desc.hour = 12;
    ASSERT_EQ(ruvagen::write_file(desc, dir / "rec.rvd"), 0);
    auto table = [&](const std::string& name, const std::string& shz, const std::string& shn) {
        e2e::write_file(dir / name,
                        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,"
                        "descrip,seedchan\n"
                        "XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,z," + shz + "\n"
                        "XX,KTV,00,shn,2026-01-01,,45.5,7.25,1200,2,0,90,0.5,1,L4C,n," + shn + "\n"
                        "XX,KTV,,SHE,2026-01-01,,45.5,7.25,1200,2,90,90,0.5,1,L4C,e,\n");
    };
    table("st.csv", "HHZ", "HHN");
    table("st2.csv", "EHZ", "HHN");
    table("noseed.csv", "HHZ", "");
    auto convert = [&](const std::string& out, const std::string& stations, std::vector<std::string> more) {
        std::vector<std::string> argv = {KELDRO_BATCH_EXE, "convert", dir / "rec.rvd", "--out", dir / out,
                                         "--format", "both", "--progress", "lines", "--stations", dir / stations};
        argv.insert(argv.end(), more.begin(), more.end());
        return e2e::run(argv);
    };
    const std::string failed = "failed    " + dir / "rec.rvd" + ": Cannot write rec.mseed: rec.wfdisk: ";
    {
        e2e::RunResult r = convert("nonet", "st.csv", {});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(failed + "line 4 (KTV BHZ): no network code for channel 'BHZ' in the station "
                                      "table; --network gives one\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(e2e::exists(dir / "nonet/rec.mseed"));
        r = convert("noseed", "noseed.csv", {"--network", "YY"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(failed + "line 2 (KTV shn): channel 'shn' is not a SEED channel code (1-3 "
                                      "upper-case letters or digits) and has no seedchan in the station table\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(e2e::exists(dir / "noseed/rec.mseed"));
    }
    e2e::RunResult r = convert("out", "st.csv", {"--network", "YY", "--location", "10"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> want = {"XX.KTV.00.HHZ", "XX.KTV.00.HHN", "XX.KTV.10.SHE", "YY.KTV.10.BHZ"};
    const std::vector<Trace> got = traces_of(dir / "out/rec.mseed");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].net + "." + got[i].sta + "." + got[i].loc + "." + got[i].chan, want[i]);
        EXPECT_TRUE(got[i].samples == counts_of_i4(dir / ("out/rec." + desc.names[i])));
    }

    auto export_sds = [&](const std::string& stations) {
        e2e::RunResult x = e2e::run({KELDRO_BATCH_EXE, "export-sds", dir / "out", dir / "sds", "--stations",
                                     dir / stations, "--network", "YY", "--location", "10"});
        ASSERT_EQ(x.status, 0) << x.out << x.err;
    };
    auto day = [](const std::string& codes) {
        const std::string net = codes.substr(0, 2), chan = codes.substr(codes.size() - 3);
        return "sds/2026/" + net + "/KTV/" + chan + ".D/" + codes + ".D.2026.060";
    };
    export_sds("st.csv");
    for (size_t i = 0; i < want.size(); ++i) {
        const std::vector<Trace> t = traces_of(dir / day(want[i]));
        ASSERT_EQ(t.size(), 1u) << want[i];
        EXPECT_EQ(t[0].net + "." + t[0].sta + "." + t[0].loc + "." + t[0].chan, want[i]);
        EXPECT_EQ(t[0].samples.size(), got[i].samples.size());
    }
    export_sds("st2.csv");  // SHZ now EHZ: its old day file goes
    EXPECT_FALSE(e2e::exists(dir / day("XX.KTV.00.HHZ")));
    EXPECT_EQ(traces_of(dir / day("XX.KTV.00.EHZ")).size(), 1u);
}

namespace {

using e2e::sds_recording;

// The order matters: sds_day_files lists its paths in this order, and a test below pairs both by
// index with the channels of a recording.
const std::vector<std::string> kSdsChans = {"SHZ", "SHN", "SHE", "BHZ"};

// The day files of station `sta` on day of year `doy` 2026, network XX.
std::vector<std::string> sds_day_files(const std::string& sta, int doy) {
    // One path for each channel, with an empty location between the two dots. The fixed "0" before
    // the day limits this to days 10 to 99.
    std::vector<std::string> out;
    for (const std::string& c : kSdsChans)
        out.push_back("2026/XX/" + sta + "/" + c + ".D/XX." + sta + ".." + c + ".D.2026.0" +
                      std::to_string(doy));
    return out;
}

// Converts what lies in `src` into the campaign in `out`. Calling it again after adding recordings
// extends the same campaign. The status is returned unchecked; callers assert it before they read
// the output.
e2e::RunResult convert_campaign(const e2e::TempDir& dir) {
    return e2e::run(
        {KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--progress", "lines"});
}

// Exports the campaign in `out` to the archive `sds`. Different archive names keep a test's
// exports apart, while the same name continues an earlier one. `more` is appended to the
// arguments, and `opt` can put limits on the process.
e2e::RunResult export_part(const e2e::TempDir& dir, const std::string& sds,
                           const std::vector<std::string>& more, const e2e::RunOptions& opt = {}) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE, "export-sds", dir / "out",
                                     dir / sds,        "--network",  "XX"};
    argv.insert(argv.end(), more.begin(), more.end());
    return e2e::run(argv, opt);
}

std::string sds_summary(const e2e::TempDir& dir, const std::string& sds,
                        const std::string& counts) {
    // The first number in `counts` is the recordings and the rest follows the colon: "40 4 day
    // files written, 0 unchanged, 0 removed" becomes "Exported 40 recordings into ...: 4 day files
    // written, 0 unchanged, 0 removed".
    return "Exported " + counts.substr(0, counts.find(' ')) + " recordings into " + dir / sds +
           ": " + counts.substr(counts.find(' ') + 1) + "\n";
}

}  // namespace

// More sample files than the process may open at once: the day files are
// built one at a time, each sample file open only while it is packed.
TEST(Mseed, CampaignSdsExportUnderALowOpenFileLimit) {
    e2e::TempDir dir;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    const int recordings = 40;  // 160 sample files
    for (int i = 0; i < recordings; ++i)
        ASSERT_EQ(ruvagen::write_file(sds_recording("KTV", 1, 10, i, 0, 2),
                                      dir / ("src/r" + std::to_string(i) + ".rvd")),
                  0);
    e2e::RunResult r = convert_campaign(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    e2e::RunOptions low;
    // The limit covers standard streams, database and output file too, so far fewer than the 40
    // sample files of a single day file can be open together. The conversion above runs without
    // it, since the export is what is tested.
    low.nofile_limit = 32;
    r = export_part(dir, "sds", {}, low);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(sds_summary(dir, "sds", "40 4 day files written, 0 unchanged, 0 removed")),
              std::string::npos)
        << r.out;
    for (const std::string& day : sds_day_files("KTV", 60)) {
        SCOPED_TRACE(day);
        const std::vector<Trace> got = traces_of(dir / ("sds/" + day));
        ASSERT_EQ(got.size(), static_cast<size_t>(recordings));  // a minute apart: one trace each
        for (int i = 0; i < recordings; ++i) {
            // Cuts the channel from the end of the path: "SHZ.D.2026.060" has 14 characters, of
            // which the first three are wanted. Recording `i` starts at minute `i`, so trace `i`
            // in time order must hold its samples.
            const std::string chan = day.substr(day.size() - 14, 3);
            EXPECT_TRUE(got[i].samples == counts_of_i4(dir / ("out/r" + std::to_string(i) + "." + chan)))
                << i;
        }
    }
}

// --sta, --start and --end: only the day files of those stations on the days
// the window touches are looked at, each rebuilt whole from all the data of
// its day; the rest of the archive is left alone.
TEST(Mseed, CampaignSdsExportOfAPart) {
    e2e::TempDir dir;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 1, 23, 59, 55, 5), dir / "src/a.rvd"),
              0);  // days 60, 61
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST2", 2, 12, 0, 0, 5), dir / "src/b.rvd"),
              0);  // day 61
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 3, 6, 0, 0, 5), dir / "src/c.rvd"),
              0);  // day 62
    e2e::RunResult r = convert_campaign(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A whole export as the reference: each file of a part must have the same bytes as here. The
    // 16 files are four channels each for ST1 on days 60, 61 and 62 and for ST2 on day 61.
    r = export_part(dir, "ref", {});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ref = e2e::snapshot(dir / "ref");
    ASSERT_EQ(ref.size(), 16u);

    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, int>> days;  // station, day of year
        // The recordings that supply the chosen day files, not those inside the window. The
        // one-second window at noon on 2 March counts two: ST2's data begin there, but ST1's day
        // 61 is rebuilt from a recording that ended just after midnight.
        int recordings;
    } cases[] = {
        {{"--sta", "ST1"}, {{"ST1", 60}, {"ST1", 61}, {"ST1", 62}}, 2},
        {{"--sta", "ST2,ST9"}, {{"ST2", 61}}, 1},
        {{"--start", "2026-03-02"}, {{"ST1", 61}, {"ST1", 62}, {"ST2", 61}}, 3},
        {{"--end", "2026-03-02T00:00:00"}, {{"ST1", 60}}, 1},  // the end is not in the window
        {{"--start", "1772452800", "--end", "1772452801"},
         {{"ST1", 61}, {"ST2", 61}},
         2},  // 2026-03-02T12:00:00
        {{"--sta", "ST1", "--start", "2026-03-02T23:59:59.5", "--end", "2026-03-03T00:00:00.5"},
         {{"ST1", 61}, {"ST1", 62}},
         2},
    };
    int n = 0;
    for (const auto& c : cases) {
        // An archive of its own for each case, so that the selected files are all reported as
        // written and none is left from the case before.
        const std::string sds = "part" + std::to_string(++n);
        SCOPED_TRACE(sds);
        r = export_part(dir, sds, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> want;
        for (const auto& [sta, doy] : c.days)
            for (const std::string& f : sds_day_files(sta, doy)) want[f] = ref.at(f);
        // The comparison works both ways: a missing day file fails, and so does one outside the
        // stations or days asked for, such as a file for ST9, which has no data.
        EXPECT_EQ(e2e::folder_changes(want, e2e::snapshot(dir / sds)), "");
        EXPECT_NE(r.out.find(sds_summary(dir, sds,
                                         std::to_string(c.recordings) + " " +
                                             std::to_string(want.size()) +
                                             " day files written, 0 unchanged, 0 removed")),
                  std::string::npos)
            << r.out;
    }

    // New data of both stations; a part of ST1 rebuilds only ST1's day 61.
    r = export_part(dir, "sds", {});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 2, 18, 0, 0, 5), dir / "src/d.rvd"),
              0);  // day 61
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST2", 3, 1, 0, 0, 5), dir / "src/e.rvd"),
              0);  // day 62
    r = convert_campaign(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Taken before the partial export, so that each file can be classed as rebuilt or untouched by
    // its inode and time.
    const auto ids = file_ids(dir / "sds");
    r = export_part(dir, "sds", {"--sta", "ST1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // ST1 now has three recordings and 12 day files. The new one adds to day 61, so its four files
    // are written and the eight of days 60 and 62 are unchanged; ST2 is not counted.
    EXPECT_NE(r.out.find(sds_summary(dir, "sds", "3 4 day files written, 8 unchanged, 0 removed")),
              std::string::npos)
        << r.out;
    auto now = file_ids(dir / "sds");
    ASSERT_EQ(now.size(), 16u);  // nothing of ST2's day 62 yet
    for (const auto& [f, id] : ids) {
        const bool rebuilt =
            f.find("/ST1/") != std::string::npos && f.substr(f.size() - 3) == "061";
        // Tests both directions at once: ST1's files of day 61 must have changed, and the others,
        // ST2's of the same day included, must not.
        EXPECT_EQ(now.at(f) != id, rebuilt) << f;
    }
    // The whole export then writes only what the part left out.
    r = export_part(dir, "sds", {});
    ASSERT_EQ(r.status, 0) << r.err;
    // The partial export must not mark ST2's new recording as done. The whole one therefore still
    // finds four files to write for ST2's day 62 and counts the other 16 as unchanged.
    EXPECT_NE(r.out.find(sds_summary(dir, "sds", "5 4 day files written, 16 unchanged, 0 removed")),
              std::string::npos)
        << r.out;
    r = export_part(dir, "ref2", {});
    ASSERT_EQ(r.status, 0) << r.err;
    // An archive built up in steps must equal one written in a single export. Otherwise its
    // contents would depend on the order in which data arrived.
    EXPECT_EQ(e2e::folder_changes(e2e::snapshot(dir / "ref2"), e2e::snapshot(dir / "sds")), "");

    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--start", "yesterday"}, "--start: 'yesterday' is not a time"},
        {{"--end", "2026-02-30"}, "--end: '2026-02-30' is not a time"},
        {{"--start", "2026-03-02", "--end", "2026-03-01"},
         "--end: '2026-03-01' is not after --start"},
        {{"--sta", ","}, "--sta: names no station"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.err);
        r = export_part(dir, "refused", c.args);
        EXPECT_EQ(r.status, 2);
        // Usage errors are found before the export begins, so there is no summary and the archive
        // folder is not even created.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(e2e::exists(dir / "refused"));
    }
}

// An export that fails part way prints its summary with the failures and
// ends with status 1; what failed is done by the next export.
TEST(Mseed, CampaignSdsExportFailuresEndInTheSummary) {
    e2e::TempDir dir;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src " + dir / "empty").c_str()), 0);
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "export-sds", dir / "empty", dir / "sds"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keldro-batch: No campaign database " + dir / "empty/keldro.sqlite\n");
    // The summary is printed even when there was nothing to open, with zero counts, so a script
    // reading standard output finds the line after a failure too.
    EXPECT_EQ(r.out, sds_summary(dir, "sds", "0 0 day files written, 0 unchanged, 0 removed"));

    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 1, 23, 59, 55, 5), dir / "src/a.rvd"), 0);
    r = convert_campaign(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = export_part(dir, "ref", {});
    ASSERT_EQ(r.status, 0) << r.err;
    // A folder where a day file goes: that one cannot be replaced.
    const std::string blocked = sds_day_files("ST1", 61)[0];
    // A file cannot be renamed over a folder, which gives a failure at exactly one of the eight
    // files without touching permissions, which would not stop root.
    ASSERT_EQ(::system(("mkdir -p " + dir / ("sds/" + blocked)).c_str()), 0);
    r = export_part(dir, "sds", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "keldro-batch: cannot write " + dir / ("sds/" + blocked) + ": Is a directory\n");
    // One failure does not end the export: the other seven day files are still written, and the
    // failed one is counted apart.
    EXPECT_NE(r.out.find(sds_summary(dir, "sds",
                                     "1 7 day files written, 0 unchanged, 0 removed, 1 failed")),
              std::string::npos)
        << r.out;
    // rmdir removes empty folders only, so this also checks that the failed export put nothing
    // inside the blocking folder.
    ASSERT_EQ(::rmdir((dir / ("sds/" + blocked)).c_str()), 0);
    r = export_part(dir, "sds", {});
    EXPECT_EQ(r.status, 0) << r.err;
    // The recording's row waited for this: all its day files are rebuilt.
    EXPECT_NE(r.out.find(sds_summary(dir, "sds", "1 8 day files written, 0 unchanged, 0 removed")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::folder_changes(e2e::snapshot(dir / "ref"), e2e::snapshot(dir / "sds")), "");
}

// A sink that throws while libmseed packs: the error comes out of the
// writer once libmseed has returned, and the writer is freed once.
TEST(Mseed, SinkErrorsLeaveThePackerWhole) {
    const std::vector<int32_t> samples = test_samples(20000, 7);
    const mseed::TraceSource src = source_of({"XX", "KTV", "", "SHZ"}, 0, 100, samples);
    int calls = 0;
    try {
        // The third call surely comes: a record of 512 bytes holds at most 7 frames of 15 words
        // with 7 differences, 735 samples, so 20000 samples need at least 28 records.
        mseed::pack_range(src, 0, static_cast<int64_t>(samples.size()), 512, [&](const char*, int) {
            if (++calls == 3) throw std::runtime_error("disk full");
        });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(calls, 3);  // no record handed on after the error
}

// A full disk while miniSEED is written (a file size limit; writes then fail
// with EFBIG): status 1 with the file named, and no temporary file left.
TEST(Mseed, FullDiskWhileWritingMiniSeed) {
    e2e::TempDir dir;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    // One channel of 500,000 samples: 1,000,000 bytes as i2, about 1.5 MB of
    // 512-byte records, so that a full 1 MiB write of records fails.
    ruvagen::RecordingDesc desc = e2e::named_channels_desc({"SHZ"}, 1000, ruvagen::Wave::ramp);
    desc.year = 2026;
    ASSERT_EQ(ruvagen::write_file(desc, dir / "src/a.rvd"), 0);
    e2e::RunOptions full;
    // Chosen between two sizes: the i2 sample file of 1000000 bytes still fits, so the CSS step
    // succeeds, while a write of 1048576 bytes of records goes over the limit.
    full.fsize_limit = 1040000;
    const std::vector<std::string> convert = {
        KELDRO_BATCH_EXE, "convert", dir / "src",  "--type", "i2", "--record-length", "512",
        "--network",      "XX",      "--progress", "lines"};
    // Takes `argv` by value, so the shared `convert` arguments stay as they are for the next use.
    auto with = [](std::vector<std::string> argv, const std::vector<std::string>& more) {
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    // Made without the limit: this is the input for the export-sds case, which then has just the
    // miniSEED left to write.
    ASSERT_EQ(e2e::run(with(convert, {"--out", dir / "css"})).status, 0);
    const std::string day = "2026/XX/KTV/SHZ.D/XX.KTV..SHZ.D.2026.060";
    const struct {
        std::vector<std::string> argv;
        std::string message;  // in standard output for convert, standard error for export-sds
        std::string gone;     // the file not written
    } cases[] = {
        {with(convert, {"--out", dir / "both", "--format", "both"}),
         "failed    " + dir / "src/a.rvd" + ": Cannot write a.mseed: cannot write " +
             dir / "both/.keldro-staging/main/job-1/a.mseed: File too large\n",
         dir / "both/a.mseed"},
        {{KELDRO_BATCH_EXE, "export-sds", dir / "css", dir / "sds", "--network", "XX",
          "--record-length", "512"},
         "keldro-batch: cannot write " + dir / ("sds/" + day) + ": File too large\n",
         dir / ("sds/" + day)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[1]);
        const e2e::RunResult r = e2e::run(c.argv, full);
        // Going over a file size limit raises SIGXFSZ, which by default kills the process. Signal
        // 0 shows that the program lived on to report the error and clean up.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE((c.argv[1] == "convert" ? r.out : r.err).find(c.message), std::string::npos)
            << r.out << r.err;
        EXPECT_FALSE(e2e::exists(c.gone));
        // The search starts at the top of the test's folder, so it covers staging folders as well
        // as the final places.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    // The same export once more under the same limit. It must fail again and not call the day
    // unchanged: a failed day file may not be recorded as done.
    const e2e::RunResult r = e2e::run(cases[1].argv, full);
    EXPECT_NE(r.out.find(sds_summary(dir, "sds",
                                     "1 0 day files written, 0 unchanged, 0 removed, 1 failed")),
              std::string::npos)
        << r.out;
}

// miniSEED and SDS carry the signed counts c = u - 32767 of the recorded
// samples u whatever --type the CSS files get: the ramp passes every u from
// 0 (c = -32767) to 65535 (c = 32768, which i2 holds wrapped to -32768).
TEST(Mseed, SignedCountsWhateverTheType) {
    ruvagen::RecordingDesc desc = sds_recording("KTV", 1, 12, 0, 0, 330);  // 66,000 samples a channel
    desc.wave = ruvagen::Wave::ramp;
    const std::vector<ruvagen::WalkEntry> walk = ruvagen::walk_order(desc);
    ASSERT_EQ(walk.size(), kSdsChans.size());
    for (const std::string type : {"i2", "i4", "f4", "f8"}) {
        SCOPED_TRACE(type);
        e2e::TempDir dir;
        ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
        ASSERT_EQ(ruvagen::write_file(desc, dir / "src/rec.rvd"), 0);
        e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--type", type,
                                     "--format", "both", "--network", "XX"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = export_part(dir, "sds", {});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<Trace> rec = traces_of(dir / "out/rec.mseed");
        ASSERT_EQ(rec.size(), walk.size());
        for (size_t k = 0; k < walk.size(); ++k) {
            SCOPED_TRACE(kSdsChans[k]);
            std::vector<int32_t> want(66000);
            for (size_t i = 0; i < want.size(); ++i)
                want[i] = static_cast<int32_t>(ruvagen::sample_value(ruvagen::Wave::ramp, walk[k].chan,
                                                                     static_cast<int64_t>(i))) - 32767;
            EXPECT_EQ(*std::min_element(want.begin(), want.end()), -32767);
            EXPECT_EQ(*std::max_element(want.begin(), want.end()), 32768);
            auto it = std::find_if(rec.begin(), rec.end(), [&](const Trace& t) { return t.chan == kSdsChans[k]; });
            ASSERT_NE(it, rec.end());
            EXPECT_TRUE(it->samples == want);
            const std::vector<Trace> day = traces_of(dir / ("sds/" + sds_day_files("KTV", 60)[k]));
            ASSERT_EQ(day.size(), 1u);
            EXPECT_TRUE(day[0].samples == want);
        }
    }
}

// Two recordings of a station that overlap by 40 s: each SDS day file has
// its records in time order, the records of both interleaved, none lost.
TEST(Mseed, SdsDayFileRecordsInTimeOrderWhereRecordingsOverlap) {
    e2e::TempDir dir;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 1, 12, 0, 0, 30), dir / "src/a.rvd"), 0);  // 60 s
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 1, 12, 0, 20, 30), dir / "src/b.rvd"), 0);
    ASSERT_EQ(ruvagen::write_file(sds_recording("ST1", 1, 13, 0, 0, 5), dir / "src/c.rvd"), 0);  // apart
    e2e::RunResult r = convert_campaign(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Short records give several for each recording, so that there is something to interleave;
    // with long ones the overlap could fall within one or two records.
    r = export_part(dir, "sds", {"--record-length", "512"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const int64_t noon = 1772366400LL * 1000000;  // 2026-03-01 12:00:00 UTC
    for (const std::string& day : sds_day_files("ST1", 60)) {
        SCOPED_TRACE(day);
        const std::vector<Record> recs = records_of(dir / ("sds/" + day));
        ASSERT_GT(recs.size(), 6u);
        int64_t samples = 0;
        for (size_t i = 0; i < recs.size(); ++i) {
            samples += recs[i].samples;
            if (i > 0) {
                // Equal starts are allowed here: where recordings overlap, a record of each may
                // begin at the same moment. A lost or doubled record is caught by the sum below,
                // 6000 + 6000 + 1000.
                EXPECT_LE(recs[i - 1].start, recs[i].start) << "record " << i;
            }
        }
        EXPECT_EQ(samples, 6000 + 6000 + 1000);
        EXPECT_EQ(recs.front().start, noon);
        // b's first record is among a's, not after them.
        const auto b = std::find_if(recs.begin(), recs.end(), [&](const Record& x) { return x.start == noon + 20000000; });
        ASSERT_NE(b, recs.end());
        EXPECT_GT(std::count_if(b + 1, recs.end(), [&](const Record& x) { return x.start < noon + 60000000; }), 1);
    }
}

// The SEED codes of a run with --stations are kept in seed_codes: export-sds
// finds them without the table or --network, sds_exports holds the codes
// written, and index --stations with a changed table moves the channel it
// gives another location to.
TEST(Mseed, SeedCodesKeptInTheDatabase) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc desc = sds_recording("KTV", 1, 12, 0, 0, 5);
    desc.names = {"SHZ", "shn", "SHE", "BHZ"};
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    ASSERT_EQ(ruvagen::write_file(desc, dir / "src/rec.rvd"), 0);
    auto table = [&](const std::string& name, const std::string& bhz_loc) {
        e2e::write_file(dir / name,
                        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,"
                        "descrip,seedchan\n"
                        "XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,z,\n"
                        "XX,KTV,00,shn,2026-01-01,2027-01-01,45.5,7.25,1200,2,0,90,0.5,1,L4C,n,HHN\n"
                        "XX,KTV,,SHE,2026-01-01,,45.5,7.25,1200,2,90,90,0.5,1,L4C,e,\n"
                        "XX,KTV," + bhz_loc + ",BHZ,2026-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,b,\n");
    };
    table("st.csv", "20");
    table("st2.csv", "30");
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--format",
                                 "both", "--stations", dir / "st.csv"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string db = dir / "out/keldro.sqlite";
    const std::vector<std::vector<std::string>> kept = {
        {"1", "KTV", "BHZ", "1767225600.0", "NULL", "XX", "KTV", "20", ""},
        {"2", "KTV", "SHE", "1767225600.0", "NULL", "XX", "KTV", "", ""},
        {"3", "KTV", "SHZ", "1767225600.0", "NULL", "XX", "KTV", "00", ""},
        {"4", "KTV", "shn", "1767225600.0", "1798761600.0", "XX", "KTV", "00", "HHN"},
    };
    EXPECT_EQ(e2e::query(db, "SELECT chanid, sta, chan, ondate, offdate, net, seedsta, loc, seedchan FROM seed_codes"
                             " ORDER BY chanid"),
              kept);
    auto export_sds = [&] {
        e2e::RunResult x = e2e::run({KELDRO_BATCH_EXE, "export-sds", dir / "out", dir / "sds"});
        EXPECT_EQ(x.status, 0) << x.out << x.err;
        EXPECT_EQ(x.err, "");
    };
    auto day = [](const std::string& loc, const std::string& chan) {
        return "sds/2026/XX/KTV/" + chan + ".D/XX.KTV." + loc + "." + chan + ".D.2026.060";
    };
    export_sds();
    for (const auto& [loc, chan] : std::vector<std::pair<std::string, std::string>>{
             {"00", "SHZ"}, {"00", "HHN"}, {"", "SHE"}, {"20", "BHZ"}}) {
        EXPECT_EQ(traces_of(dir / day(loc, chan)).size(), 1u) << loc << "." << chan;
    }
    EXPECT_EQ(e2e::query(db, "SELECT network, location FROM sds_exports"),
              (std::vector<std::vector<std::string>>{{"XX", ",00,20"}}));

    r = e2e::run({KELDRO_BATCH_EXE, "index", dir / "out", "--stations", dir / "st2.csv"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::query(db, "SELECT loc FROM seed_codes WHERE chan='BHZ'"),
              (std::vector<std::vector<std::string>>{{"30"}}));
    export_sds();
    EXPECT_FALSE(e2e::exists(dir / day("20", "BHZ")));
    EXPECT_EQ(traces_of(dir / day("30", "BHZ")).size(), 1u);
    EXPECT_EQ(e2e::query(db, "SELECT network, location FROM sds_exports"),
              (std::vector<std::vector<std::string>>{{"XX", ",00,30"}}));
}
