// A station table whose rows of a channel change inside a recording (a
// sensor swapped while it recorded): the recording's wfdisc lines are cut
// where the row changes, each part with its row's calibration, over the same
// sample files; validate tells the change, a cut carries each part's calib.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"
#include "wfdisc_read/wfdisc_read.h"

namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1772366400.0;  // 2026-03-01T12:00:00Z, the recording's start

const char kHeader[] = "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n";

// SHZ swapped at 12:00:30 (on a sample), SHN at 12:00:30.005 (between two
// samples at 100 Hz), SHE never; BHZ's only row ends at 12:00:40.
const std::string kSwapTable = std::string(kHeader) +
                               "XX,KTV,00,SHZ,2026-02-01,2026-03-01T12:00:30,45.5,7.25,300,0,0,0,0.5,1,L4C,z1\n"
                               "XX,KTV,00,SHZ,2026-03-01T12:00:30,,45.5,7.25,300,0,0,0,0.8,2,L22,z2\n"
                               "XX,KTV,00,SHN,2026-02-01,2026-03-01T12:00:30.005,45.5,7.25,300,0,0,90,0.25,1,L4C,n1\n"
                               "XX,KTV,00,SHN,2026-03-01T12:00:30.005,,45.5,7.25,300,0,0,90,0.3,1,L22,n2\n"
                               "XX,KTV,00,SHE,2026-02-01,,45.5,7.25,300,0,90,90,1.5,1,L4C,e\n"
                               "XX,KTV,00,BHZ,2026-02-01,2026-03-01T12:00:40,45.5,7.25,300,0,0,0,2,1,L4C,b\n";

// One row a channel all along.
const std::string kPlainTable = std::string(kHeader) +
                                "XX,KTV,00,SHZ,2026-02-01,,45.5,7.25,300,0,0,0,0.5,1,L4C,z1\n"
                                "XX,KTV,00,SHN,2026-02-01,,45.5,7.25,300,0,0,90,0.25,1,L4C,n1\n"
                                "XX,KTV,00,SHE,2026-02-01,,45.5,7.25,300,0,90,90,1.5,1,L4C,e\n"
                                "XX,KTV,00,BHZ,2026-02-01,,45.5,7.25,300,0,0,0,2,1,L4C,b\n";

e2e::RunResult batch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

// A part as the test expects it: its time from the start, samples, first
// sample in the sample file and calib.
struct Part {
    double from = 0;
    int64_t nsamp = 0, first = 0;
    double calib = 0;
};

// Channel -> its parts, in time order, under kSwapTable. 60 s at 100 Hz.
const std::map<std::string, std::vector<Part>> kSwapParts = {
    {"SHZ", {{0, 3000, 0, 0.5}, {30, 3000, 3000, 0.8}}},
    {"SHN", {{0, 3001, 0, 0.25}, {30.01, 2999, 3001, 0.3}}},
    {"SHE", {{0, 6000, 0, 1.5}}},
    {"BHZ", {{0, 4000, 0, 2}, {40, 2000, 4000, 0}}},  // no row after 12:00:40: uncalibrated
};

std::map<std::string, std::vector<Part>> plain_parts() {
    return {{"SHZ", {{0, 6000, 0, 0.5}}}, {"SHN", {{0, 6000, 0, 0.25}}}, {"SHE", {{0, 6000, 0, 1.5}}},
            {"BHZ", {{0, 6000, 0, 2}}}};
}

// A recording of station KTV at 12:00:00 on 1 March 2026: SHZ, SHN, SHE and
// BHZ at 100 Hz, 60 s.
struct Campaign {
    e2e::TempDir tmp;
    std::string src = tmp / "src", out = tmp / "out", rec = tmp / "src/r1.rvd";
    Campaign() {
        ruvagen::RecordingDesc d = ruvagen::sample_preset();
        fs::create_directories(src);
        EXPECT_EQ(ruvagen::write_file(d, rec), 0);
    }
    std::string table(const std::string& name, const std::string& text) const {
        e2e::write_file(tmp / name, text);
        return tmp / name;
    }
};

// The lines of a wfdisc file by channel, in time order.
std::map<std::string, std::vector<css::WfdiscLine>> by_channel(const std::string& path) {
    const css::Wfdisc wf = css::read_wfdisc(path);
    EXPECT_TRUE(wf.messages.empty()) << path;
    std::map<std::string, std::vector<css::WfdiscLine>> out;
    for (const css::WfdiscLine& l : wf.lines) out[l.chan].push_back(l);
    for (auto& [chan, lines] : out)
        std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    return out;
}

// The wfdisc file at `path` holds `want`'s parts, and they cover their
// sample file exactly: each begins where the one before ends, in the file
// and in time, and the last ends with the file.
void expect_parts(const std::string& path, const std::map<std::string, std::vector<Part>>& want) {
    SCOPED_TRACE(path);
    const auto got = by_channel(path);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [chan, parts] : want) {
        SCOPED_TRACE(chan);
        const std::vector<css::WfdiscLine>& lines = got.at(chan);
        ASSERT_EQ(lines.size(), parts.size());
        for (size_t k = 0; k < parts.size(); ++k) {
            const css::WfdiscLine& l = lines[k];
            EXPECT_NEAR(l.time, kStart + parts[k].from, 1e-5) << k;
            EXPECT_EQ(l.nsamp, parts[k].nsamp) << k;
            EXPECT_EQ(l.foff, parts[k].first * 4) << k;
            EXPECT_DOUBLE_EQ(l.calib, parts[k].calib) << k;
            EXPECT_NEAR(l.endtime, l.time + static_cast<double>(l.nsamp - 1) / 100, 1e-5) << k;
            EXPECT_EQ(l.dfile, lines[0].dfile) << k;
        }
        struct stat st;
        ASSERT_EQ(::stat(lines[0].path.c_str(), &st), 0) << lines[0].path;
        EXPECT_EQ(lines.back().foff + lines.back().nsamp * 4, st.st_size);
    }
}

// The quality figures of every line count its samples.
void expect_quality_counts(const std::string& out) {
    const auto rows = e2e::query(out + "/keldro.sqlite",
                                 "SELECT w.pos, w.nsamp, (SELECT sum(q.samples) FROM quality q"
                                 " WHERE q.recording = w.recording AND q.pos = w.pos) FROM wfdisc w");
    for (const auto& r : rows) EXPECT_EQ(r[1], r[2]) << "line " << r[0];
}

// The wfid of each line of campaign.wfdisc by channel and foff.
std::map<std::pair<std::string, int64_t>, int64_t> wfids(const std::string& out) {
    std::map<std::pair<std::string, int64_t>, int64_t> ids;
    for (const auto& [chan, lines] : by_channel(out + "/campaign.wfdisc"))
        for (const css::WfdiscLine& l : lines) ids[{chan, l.foff}] = l.wfid;
    return ids;
}

TEST(SensorSwap, LinesAreCutWhereTheRowChangesEachWithItsCalibration) {
    // The table given to convert, or applied by index to a campaign converted
    // without one.
    for (const bool by_index : {false, true}) {
        SCOPED_TRACE(by_index ? "index --stations" : "convert --stations");
        Campaign c;
        const std::string swap = c.table("swap.csv", kSwapTable);
        e2e::RunResult r = by_index ? batch({"convert", c.src, "--out", c.out})
                                    : batch({"convert", c.src, "--out", c.out, "--stations", swap});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (by_index) {
            r = batch({"index", c.out, "--stations", swap});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        // The sample files are the conversion's own, one per channel.
        EXPECT_EQ(fs::file_size(c.out + "/r1.SHZ"), 6000u * 4);
        expect_parts(c.out + "/campaign.wfdisc", kSwapParts);
        expect_parts(c.out + "/r1.wfdisk", kSwapParts);
        expect_quality_counts(c.out);
        const auto first = wfids(c.out);
        std::set<int64_t> distinct;
        for (const auto& [key, id] : first) distinct.insert(id);
        EXPECT_EQ(distinct.size(), first.size());

        // The same table again changes no byte.
        const std::string index = e2e::read_file(c.out + "/campaign.wfdisc");
        ASSERT_EQ(batch({"index", c.out, "--stations", swap}).status, 0);
        EXPECT_EQ(e2e::read_file(c.out + "/campaign.wfdisc"), index);

        // A table without the swaps joins the parts again: one line a
        // channel, with the wfid of its first part.
        r = batch({"index", c.out, "--stations", c.table("plain.csv", kPlainTable)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expect_parts(c.out + "/campaign.wfdisc", plain_parts());
        expect_parts(c.out + "/r1.wfdisk", plain_parts());
        expect_quality_counts(c.out);
        for (const auto& [key, id] : wfids(c.out)) EXPECT_EQ(id, first.at(key)) << key.first;

        // And cut again under the swap table, the first parts keep theirs.
        ASSERT_EQ(batch({"index", c.out, "--stations", swap}).status, 0);
        expect_parts(c.out + "/campaign.wfdisc", kSwapParts);
        const auto again = wfids(c.out);
        for (const auto& [key, id] : again)
            if (key.second == 0) {
                EXPECT_EQ(id, first.at(key)) << key.first;
            }
    }
}

TEST(SensorSwap, RebuildTakesTheCutLinesFromTheTree) {
    Campaign c;
    const std::string swap = c.table("swap.csv", kSwapTable);
    ASSERT_EQ(batch({"convert", c.src, "--out", c.out, "--stations", swap}).status, 0);
    const std::string index = e2e::read_file(c.out + "/campaign.wfdisc");
    fs::rename(c.out + "/keldro.sqlite", c.tmp / "lost.sqlite");
    const e2e::RunResult r = batch({"rebuild", c.out, c.src, "--stations", swap});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 recording, 7 wfdisc lines (7 with their wfid from campaign.wfdisc)"), std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::read_file(c.out + "/campaign.wfdisc"), index);
    expect_quality_counts(c.out);
}

TEST(SensorSwap, ValidateTellsTheSwapAndStillFindsDataOutsideEveryRow) {
    Campaign c;
    const e2e::RunResult conv = batch({"convert", c.src, "--out", c.out, "--stations", c.table("swap.csv", kSwapTable)});
    ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
    const e2e::RunResult r = batch({"validate", c.out});
    EXPECT_NE(r.out.find("Recordings whose lines are cut where their channel's row changes (a line per row):\n"
                         "  " + c.rec + ": KTV SHN spans two epochs (2026-03-01T12:00:30.005000)\n"
                         "  " + c.rec + ": KTV SHZ spans two epochs (2026-03-01T12:00:30)\n"),
              std::string::npos)
        << r.out;
    // Only BHZ's samples after its row's end lie outside every row.
    EXPECT_NE(r.out.find("Data outside the dates of their channel's rows:\n"
                         "  KTV BHZ 2026-03-01T12:00:40 to 2026-03-01T12:00:59.990000: " + c.rec + "\n"
                         "Channel epochs"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);
}

// The SAC header's scale (word 3).
float sac_scale(const std::string& path) {
    const std::string bytes = e2e::read_file(path);
    float v = 0;
    if (bytes.size() >= 16) std::memcpy(&v, bytes.data() + 12, sizeof v);
    return v;
}

TEST(SensorSwap, CutAcrossTheSwapCarriesEachPartsCalib) {
    Campaign c;
    const e2e::RunResult conv = batch({"convert", c.src, "--out", c.out, "--stations", c.table("swap.csv", kSwapTable)});
    ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
    for (const std::string format : {"css", "sac"}) {
        SCOPED_TRACE(format);
        const std::string dir = c.tmp / ("cut-" + format);
        const e2e::RunResult r = batch({"cut", c.out, "--start", "2026-03-01T12:00:20", "--end",
                                        "2026-03-01T12:00:40", "--format", format, "--out", dir,
                                        "--chan", "SHZ"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string& w = dir;
        if (format == "css") {
            const std::vector<css::WfdiscLine> lines = by_channel(w + "/window.wfdisc").at("SHZ");
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NEAR(lines[0].time, kStart + 20, 1e-5);
            EXPECT_EQ(lines[0].nsamp, 1000);
            EXPECT_DOUBLE_EQ(lines[0].calib, 0.5);
            EXPECT_NEAR(lines[1].time, kStart + 30, 1e-5);
            EXPECT_EQ(lines[1].nsamp, 1000);
            EXPECT_DOUBLE_EQ(lines[1].calib, 0.8);
        } else {
            EXPECT_FLOAT_EQ(sac_scale(w + "/XX.KTV.00.SHZ.sac"), 0.5f);
            EXPECT_FLOAT_EQ(sac_scale(w + "/XX.KTV.00.SHZ.2.sac"), 0.8f);
        }
    }
}

}  // namespace

namespace {

// A cut written before a swap was in the table is written again once it is:
// the channel's segment is cut at the new row, which keeps its chanid.
TEST(SensorSwap, ACutIsWrittenAgainWhenARowStartsInsideItsWindow) {
    Campaign c;
    ASSERT_EQ(batch({"convert", c.src, "--out", c.out, "--stations", c.table("plain.csv", kPlainTable)}).status, 0);
    const std::string dir = c.tmp / "cut";
    const std::vector<std::string> cut = {"cut", c.out, "--start", "2026-03-01T12:00:20", "--end",
                                          "2026-03-01T12:00:40", "--out", dir, "--chan", "SHZ"};
    e2e::RunResult r = batch(cut);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(by_channel(dir + "/window.wfdisc").at("SHZ").size(), 1u);
    r = batch({"index", c.out, "--stations", c.table("swap.csv", kSwapTable)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = batch(cut);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 rewritten: station metadata changed"), std::string::npos) << r.out;
    const std::vector<css::WfdiscLine> lines = by_channel(dir + "/window.wfdisc").at("SHZ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_DOUBLE_EQ(lines[1].calib, 0.8);
}

}  // namespace
