// keldro-batch over a recording cut short: its sample files hold zero words
// for the bytes it lacks, as keldro writes them, but no output of the
// campaign goes past the last sample it recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "support/mseed_read.h"

namespace {

namespace fs = std::filesystem;

// The sample layout: channels SHZ, SHN, SHE (group 0) and BHZ (group 1) at
// 100 Hz, 30 blocks of 2 s, each block a 256-byte header and a 400-byte run
// of every channel in that order (6000 samples a channel).
constexpr int64_t kBlockHeader = 256, kRun = 400, kBlocks = 30, kPerBlock = 200;
constexpr int64_t kFirstBlock = 4608, kBlock = kBlockHeader + 4 * kRun;
constexpr int64_t kFileSize = kFirstBlock + kBlocks * kBlock;
constexpr int64_t kLastBlock = kFirstBlock + (kBlocks - 1) * kBlock;
constexpr double kStart = 1772366400;  // 2026-03-01 12:00:00, the preset's start
const char* const kChannels[] = {"SHZ", "SHN", "SHE", "BHZ"};

e2e::RunResult batch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

struct CutShort {
    const char* name;
    int64_t size;                   // bytes the file keeps
    std::map<std::string, int64_t> held;  // samples each channel recorded
    const char* missing;            // as status tells it
};

// "sta chan" -> (nsamp, endtime) of the lines of campaign.wfdisc starting at `time`.
std::map<std::string, std::pair<int64_t, double>> lines_at(const std::string& wfdisc, double time) {
    std::map<std::string, std::pair<int64_t, double>> out;
    std::istringstream in(wfdisc);
    std::string sta, chan;
    double t, endtime;
    int64_t wfid, chanid, jdate, nsamp;
    std::string rest;
    while (in >> sta >> chan >> t >> wfid >> chanid >> jdate >> endtime >> nsamp && std::getline(in, rest))
        if (t == time) out[chan] = {nsamp, endtime};
    return out;
}

TEST(EndedEarly, NoOutputOfTheCampaignGoesPastTheLastRecordedSample) {
    const std::vector<CutShort> cases = {
        // The file ends 100 bytes into the last block's header: the block
        // holds no sample of any channel.
        {"inside a block header", kLastBlock + 100,
         {{"SHZ", 5800}, {"SHN", 5800}, {"SHE", 5800}, {"BHZ", 5800}},
         "800 samples (2 s) missing at the end"},
        // 50 words into SHE's run of the last block: SHZ and SHN are whole,
        // BHZ has none of its run.
        {"inside the samples", kLastBlock + kBlockHeader + 2 * kRun + 100,
         {{"SHZ", 6000}, {"SHN", 6000}, {"SHE", 5850}, {"BHZ", 5800}},
         "350 samples (2 s) missing at the end"},
        // One byte of SHE's 51st word: half a word is no sample.
        {"inside one word", kLastBlock + kBlockHeader + 2 * kRun + 101,
         {{"SHZ", 6000}, {"SHN", 6000}, {"SHE", 5850}, {"BHZ", 5800}},
         "350 samples (2 s) missing at the end"},
    };
    for (const CutShort& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir tmp;
        fs::create_directories(tmp / "src");
        // The recording cut short, and the one that follows it a minute later.
        ruvagen::RecordingDesc first = ruvagen::sample_preset();
        first.cut = kFileSize - c.size;
        ASSERT_EQ(ruvagen::write_file(first, tmp / "src/a.rvd"), 0);
        ASSERT_EQ(fs::file_size(tmp / "src/a.rvd"), static_cast<uintmax_t>(c.size));
        ruvagen::RecordingDesc next = ruvagen::sample_preset();
        next.minute = 1;
        ASSERT_EQ(ruvagen::write_file(next, tmp / "src/b.rvd"), 0);

        const std::string arc = tmp / "arc";
        e2e::RunResult r = batch({"convert", tmp / "src", "--out", arc, "--format", "both", "--network", "XX"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        // The sample file keeps keldro's zero words; the lines end before them.
        EXPECT_EQ(fs::file_size(arc + "/a.SHE"), static_cast<uintmax_t>(4 * kBlocks * kPerBlock));
        const auto lines = lines_at(e2e::read_file(arc + "/campaign.wfdisc"), kStart);
        ASSERT_EQ(lines.size(), 4u);
        for (const char* ch : kChannels) {
            SCOPED_TRACE(ch);
            const int64_t held = c.held.at(ch);
            EXPECT_EQ(lines.at(ch).first, held);
            EXPECT_NEAR(lines.at(ch).second, kStart + static_cast<double>(held - 1) / 100, 1e-6);
        }

        // The recording's miniSEED file and the SDS day files, read back.
        ASSERT_EQ(batch({"export-sds", arc, tmp / "sds", "--network", "XX"}).status, 0);
        std::map<std::string, size_t> mseed, sds;
        for (const e2e::Trace& t : e2e::traces_of(arc + "/a.mseed")) mseed[t.chan] += t.samples.size();
        for (const char* ch : kChannels) {
            const std::string day = tmp / ("sds/2026/XX/KTV/" + std::string(ch) + ".D/XX.KTV.." + ch + ".D.2026.060");
            for (const e2e::Trace& t : e2e::traces_of(day)) sds[ch] += t.samples.size();
        }
        for (const char* ch : kChannels) {
            EXPECT_EQ(mseed[ch], static_cast<size_t>(c.held.at(ch))) << ch;
            EXPECT_EQ(sds[ch], static_cast<size_t>(c.held.at(ch) + kBlocks * kPerBlock)) << ch;  // with b.rvd's
        }

        // The gap between the two recordings starts one sample after the
        // last recorded one.
        r = batch({"gaps", arc});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* ch : kChannels) {
            const size_t at = r.out.find("KTV    " + std::string(ch));
            ASSERT_NE(at, std::string::npos) << r.out;
            const std::string block = r.out.substr(at, r.out.find("\nKTV", at + 1) - at);
            const int64_t held = c.held.at(ch);
            if (held == kBlocks * kPerBlock) {
                EXPECT_NE(block.find(", 0 gaps,"), std::string::npos) << block;
            } else {
                char from[64];
                std::snprintf(from, sizeof from, "from 2026-03-01 12:00:%06.3f to 2026-03-01 12:01:00.000",
                              static_cast<double>(held) / 100);
                EXPECT_NE(block.find(from), std::string::npos) << from << "\n" << block;
            }
        }

        // The quality figures: the recorded sine, no clipped sample and no
        // run of one value.
        r = batch({"quality", arc, "--csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream q(r.out);
        std::string row;
        std::getline(q, row);  // the heads
        int rows = 0;
        while (std::getline(q, row)) {
            std::vector<std::string> f;
            std::istringstream cells(row);
            for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
            ASSERT_EQ(f.size(), 13u) << row;
            EXPECT_EQ(f[3], std::to_string(c.held.at(f[1]) + kBlocks * kPerBlock)) << row;
            EXPECT_EQ(f[9], "0") << "clipped: " << row;
            EXPECT_LT(std::stoi(f[10]), 10) << "flat: " << row;
            ++rows;
        }
        EXPECT_EQ(rows, 4);

        // A cut over the end of the recording has its samples up to the last
        // recorded one.
        r = batch({"cut", arc, "--out", tmp / "cut", "--start", "2026-03-01T12:00:50", "--end",
                   "2026-03-01T12:00:59.995"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto cut = lines_at(e2e::read_file(tmp / "cut/window.wfdisc"), kStart + 50);
        for (const char* ch : kChannels) EXPECT_EQ(cut.at(ch).first, c.held.at(ch) - 5000) << ch;

        // status and the report name the recording and what it lacks, and
        // status does after the database is rebuilt from the tree and the
        // recordings.
        const std::string told = "  " + (tmp / "src/a.rvd") + ": " + c.missing + "\n";
        r = batch({"status", arc});
        EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(tmp / "src/b.rvd"), std::string::npos) << r.out;
        ASSERT_EQ(batch({"report", arc, "--out", tmp / "report.html"}).status, 0);
        const std::string page = e2e::read_file(tmp / "report.html");
        EXPECT_NE(page.find("<td class=\"path\" data-label=\"Recording\">" + (tmp / "src/a.rvd") +
                            "</td><td class=\"path\" data-label=\"Missing\">" + c.missing),
                  std::string::npos);
        // It leads the page's list of what needs a look.
        EXPECT_NE(page.find("<ul id=\"look-ended\">\n<li><a href=\"#ended-early\">" + (tmp / "src/a.rvd") + ": " +
                            c.missing + "</a></li>\n</ul>"),
                  std::string::npos);
        fs::remove(arc + "/keldro.sqlite");
        r = batch({"rebuild", arc, tmp / "src"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = batch({"status", arc});
        EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
        EXPECT_EQ(lines_at(e2e::read_file(arc + "/campaign.wfdisc"), kStart), lines);
    }
}

}  // namespace
