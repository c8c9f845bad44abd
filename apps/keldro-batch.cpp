// keldro-batch: converts a campaign of recordings into one indexed archive.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <string>

#include "campaign/convert/run.h"
#include "campaign/outputs/index.h"
#include "campaign/session/db.h"
#include "campaign/health/coverage.h"
#include "campaign/outputs/cut.h"
#include "campaign/outputs/export.h"
#include "campaign/outputs/forget.h"
#include "campaign/convert/rebuild.h"
#include "campaign/health/timing.h"
#include "campaign/health/validate.h"
#include "campaign/health/report_page.h"
#include "campaign/health/quality.h"
#include "campaign/outputs/responses.h"
#include "campaign/serve/server.h"
#include "mseed/mseed.h"
#include "platform/signals.h"

namespace {

// Starts at zero and is shared by the whole run: stop_signals_install gets it by reference, and
// commands that can be stopped get its address. Static storage keeps those pointers valid until
// the process ends, and the atomic type lets several threads read it while it is being set.
std::atomic<int> g_stop{0};

// "K/N" with 1 <= K <= N.
// Digits alone (no sign, no blank), as a number up to 1000000.
bool shard_number(const std::string& s, int& v) {
    // The length test has to come before std::stoi: seven digits reach at most 9999999, which fits
    // an int, so the conversion cannot throw. Seven digits are allowed because 1000000 itself has
    // that many. Leading zeros pass, so "0000003" reads as 3.
    if (s.empty() || s.size() > 7 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoi(s);
    // v is already written when this test fails, so a caller must not use it after a false result.
    return v <= 1000000;
}

// Returns an empty string on success and the error text otherwise, which main wraps in a
// validation error. "3/8" gives k = 3 and n = 8, while "0/8" fails on k < 1 and "9/8" on k > n.
std::string parse_shard(const std::string& text, int& k, int& n) {
    const size_t slash = text.find('/');
    // The tests run left to right, so the text is cut only once a slash is known to exist, and the
    // numbers are compared only after both were read. "2/3/4" is refused because its second part,
    // "3/4", is not digits alone. k may already be set when n turns out to be bad.
    if (slash == std::string::npos || !shard_number(text.substr(0, slash), k) ||
        !shard_number(text.substr(slash + 1), n) || n < 1 || k < 1 || k > n)
        return "--shard takes K/N with 1 <= K <= N <= 1000000, not '" + text + "'";
    return "";
}

// --record-length: a power of two from 512 to 8192.
const CLI::Validator kRecordLength(
    [](std::string& s) {
        int n = 0;
        // CLI11 takes an empty string from a validator as success and other text as the error to
        // show. The conversion comes first, so text that is no integer gets the same message as a
        // wrong size such as 3000.
        return CLI::detail::lexical_cast(s, n) && mseed::valid_record_length(n)
                   ? std::string()
                   : s + " is not a power of two from 512 to 8192";
    },
    "512..8192");

// "A,B,C" as its non-empty parts.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    // at is the start of the next part and becomes npos after the last one, which ends the loop.
    // "A,,B," gives A and B: the double comma yields an empty part, and the final comma leaves at
    // equal to the text's size, where substr still works and returns an empty string.
    for (size_t at = 0; !text.empty() && at != std::string::npos;) {
        size_t comma = text.find(',', at);
        // An npos count makes substr run to the end of the text, which is how the last part is
        // taken.
        std::string part = text.substr(at, comma == std::string::npos ? comma : comma - at);
        if (!part.empty()) out.push_back(part);
        at = comma == std::string::npos ? comma : comma + 1;
    }
    return out;
}

// --match and --exclude: which names in folders are recordings.
void add_names(CLI::App* cmd, std::vector<std::string>& match, std::vector<std::string>& exclude) {
    // Options bound to a vector would otherwise take several values in a row and could swallow the
    // positional arguments after them. expected(1) limits one use to one value, and TakeAll keeps
    // the values of repeated uses instead of refusing them. Both vectors are bound by reference,
    // so they must outlive the parse.
    cmd->add_option("--match", match, "file names taken in folders (default *.rvd, any case; repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd->add_option("--exclude", exclude, "file and folder names left out (any case; repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

// Runs in three stages. It declares the subcommands and binds their options to local structs, then
// parses and checks what CLI11 cannot express, and last calls the run function of the chosen
// subcommand. Bad command lines leave with 2 before a command starts; otherwise the exit code is
// what the command returned.
int main(int argc, char** argv) {
    CLI::App app{"Converts campaigns of recordings into one CSS 3.0 archive with a campaign database."};
    app.set_version_flag("-V,--version", std::string("keldro-batch ") + KELDRO_VERSION);
    // Exactly one subcommand must be given. The dispatch at the end relies on this: its tests are
    // independent ifs that all write rc, so a second parsed command would run too and hide the
    // first one's result.
    app.require_subcommand(1);

    // CLI11 keeps references to these fields and writes them during app.parse, so the struct has
    // to stay in scope until then. An option that is not given leaves its field at the default the
    // struct sets.
    campaign::ConvertOptions opt;
    // Held as text because their meaning is worked out after the parse: shard is split into two
    // numbers, and progress becomes a number in opt.progress.
    std::string shard, progress;
    CLI::App* conv = app.add_subcommand("convert", "convert recordings into OUTROOT");
    // Not marked as required, so a command line that names its recordings through --files-from
    // alone still parses.
    conv->add_option("SOURCE", opt.sources, "recordings, or folders searched recursively");
    conv->add_option("--out", opt.out, "the campaign folder")->required();
    // IsMember without a filter compares exactly, so "I4" is refused.
    conv->add_option("--type", opt.type, "sample type")->check(CLI::IsMember({"i2", "i4", "f4", "f8"}));
    conv->add_option("-j,--jobs", opt.jobs, "conversions at once (default: the number of CPUs)")
        ->check(CLI::Range(1u, 1024u));
    conv->add_flag("--replace", opt.replace, "convert changed recordings again, replacing their outputs");
    conv->add_flag("--retry-failed", opt.retry_failed, "try recordings that failed before again");
    conv->add_flag("--verify", opt.verify, "read unchanged recordings and compare their checksums");
    conv->add_option("--report", opt.report, "write the summary as JSON into this file");
    add_names(conv, opt.match, opt.exclude);
    // Both flags are folded into opt.verbosity after the parse, where quiet wins if both are
    // given.
    bool quiet = false, verbose = false;
    conv->add_flag("-q,--quiet", quiet, "print the summary alone");
    conv->add_flag("-v,--verbose", verbose, "print a line for every recording, skipped ones too");
    conv->add_flag("-n,--dry-run", opt.dry_run,
                   "tell what would be converted, skipped or refused, and why, and the space it needs; write nothing");
    conv->add_flag("--force", opt.force, "start even when the output file system has less space than the run needs");
    // The option pointer is kept because --root depends on it: needs() turns --root without a list
    // into a parse error.
    CLI::Option* files_from =
        conv->add_option("--files-from", opt.files_from, "take recordings from this list (- for standard input)");
    conv->add_flag("-0,--null", opt.nul, "the list is NUL-separated");
    conv->add_option("--root", opt.list_root,
                     "mirror listed recordings below this folder (default: the deepest folder they share)")
        ->needs(files_from);
    conv->add_option("--shard", shard, "convert only shard K of N, into keldro-K-of-N.sqlite");
    conv->add_option("--progress", progress, "bar or lines (default: bar on a terminal)")
        ->check(CLI::IsMember({"bar", "lines"}));
    conv->add_option("--stations", opt.stations, "station table (CSV): calibration and the station files");
    conv->add_option("--format", opt.format, "css, mseed (REC.mseed without CSS sample files) or both (default css; converted recordings keep theirs)")
        ->check(CLI::IsMember({"css", "mseed", "both"}));
    // The validator sees the raw text before it is converted into the field, so opt.record_length
    // is not changed by a refused value.
    conv->add_option("--record-length", opt.record_length, "miniSEED record length in bytes (default 4096)")
        ->check(kRecordLength);
    conv->add_flag("--split-at-time-jumps", opt.split_at_time_jumps,
                   "a wfdisc line (and miniSEED trace) per run of blocks whose time stamps agree");
    conv->add_option("--network", opt.network, "SEED network code of miniSEED channels the station table gives none");
    conv->add_option("--location", opt.location, "SEED location code of miniSEED channels the station table gives none");

    // One variable serves index, status, timing, validate and gaps. Sharing it works because a
    // single subcommand is parsed per run; commands with an options struct of their own bind
    // OUTROOT there instead.
    std::string root;
    CLI::App* index = app.add_subcommand("index", "merge shard databases and rewrite campaign.wfdisc");
    index->add_option("OUTROOT", root)->required();
    std::string index_stations;
    index->add_option("--stations", index_stations, "apply this station table (CSV) to the campaign");
    CLI::App* status = app.add_subcommand("status", "counts per status, and the recordings not done");
    status->add_option("OUTROOT", root)->required();
    campaign::ForgetOptions forget;
    CLI::App* forget_cmd =
        app.add_subcommand("forget", "remove recordings (a folder: all below it) from the campaign database");
    forget_cmd->add_option("OUTROOT", forget.root)->required();
    forget_cmd->add_option("SOURCE-PATH", forget.paths, "recordings or folders, as their SOURCE path")->required();
    forget_cmd->add_flag("--outputs", forget.outputs, "remove their output files too");
    campaign::RebuildOptions rebuild;
    CLI::App* rebuild_cmd = app.add_subcommand(
        "rebuild", "recreate a lost or emptied campaign database from the tree's wfdisc files and the recordings");
    rebuild_cmd->add_option("OUTROOT", rebuild.root)->required();
    rebuild_cmd->add_option("SOURCE", rebuild.sources, "recordings, or folders searched recursively, as convert took them")
        ->required();
    rebuild_cmd->add_option("--stations", rebuild.stations, "station table (CSV): calibration and the station files");
    add_names(rebuild_cmd, rebuild.match, rebuild.exclude);
    CLI::App* timing = app.add_subcommand("timing", "the clock model of every station, from its block time stamps");
    timing->add_option("OUTROOT", root)->required();
    bool timing_detail = false;
    timing->add_flag("--detail", timing_detail, "every run of blocks whose stamps differ from the times their blocks imply");
    // Starts at the library's default, so run_validate gets a usable distance when --max-distance
    // is left out. The help text repeats that number by hand, so the two have to be changed
    // together.
    double max_distance = campaign::kDefaultMaxDistance;
    CLI::App* validate = app.add_subcommand(
        "validate", "the recorded positions, channels and dates against the station table");
    validate->add_option("OUTROOT", root)->required();
    validate->add_option("--max-distance", max_distance, "metres a recorded position may lie from the table's (100)")
        ->check(CLI::NonNegativeNumber);
    campaign::ResponsesOptions resp;
    CLI::App* responses = app.add_subcommand(
        "responses", "write every channel epoch's response as SAC pole-zero, RESP or StationXML files");
    responses->add_option("OUTROOT", resp.root)->required();
    responses->add_option("--format", resp.format, "sacpz, resp or stationxml")
        ->required()
        ->check(CLI::IsMember({"sacpz", "resp", "stationxml"}));
    responses->add_option("--out", resp.out, "the folder written (made when missing)")->required();
    CLI::App* gaps = app.add_subcommand("gaps", "time covered, gaps and overlaps per station and channel");
    gaps->add_option("OUTROOT", root)->required();

    campaign::SdsOptions sds;
    CLI::App* export_sds = app.add_subcommand("export-sds", "write the done recordings as SDS day files in SDSROOT");
    export_sds->add_option("OUTROOT", sds.root)->required();
    export_sds->add_option("SDSROOT", sds.sds)->required();
    export_sds->add_option("--stations", sds.stations, "station table (CSV) giving the SEED codes (net, loc, seedchan)");
    export_sds->add_option("--network", sds.network, "SEED network code of channels the station table gives none");
    export_sds->add_option("--location", sds.location, "SEED location code of channels the station table gives none");
    export_sds->add_flag("--correct-time", sds.correct_time,
                         "times corrected by each station's clock model (quality Q), into a tree of their own");
    export_sds->add_option("--record-length", sds.record_length, "record length in bytes (default 4096)")
        ->check(kRecordLength);
    // The window ends are read as text because they may be a date or epoch seconds.
    // plot::parse_time turns them into numbers after the parse, and an empty string stands for an
    // option that was not given.
    std::string sds_sta, sds_start, sds_end;
    export_sds->add_option("--sta", sds_sta,
                           "export only the day files of these stations, comma-separated");
    export_sds->add_option(
        "--start", sds_start,
        "export only the days from this one (YYYY-MM-DDTHH:MM:SS or epoch seconds)");
    export_sds->add_option("--end", sds_end, "export only the days before this time");

    campaign::ServeOptions srv;
    CLI::App* serve = app.add_subcommand("serve", "answer FDSN web service requests (dataselect, station, availability) from OUTROOT");
    serve->add_option("OUTROOT", srv.root)->required();
    serve->add_option("--listen", srv.listen, "ADDR:PORT to listen on (default 127.0.0.1:8080; port 0 takes a free one)");
    serve->add_option("--network", srv.network, "SEED network code of channels the station table gives none");
    serve->add_option("--location", srv.location, "SEED location code of channels the station table gives none");
    serve->add_option("--record-length", srv.record_length, "record length in bytes (default 4096)")->check(kRecordLength);
    // The bounds are built as int64_t because 1 << 50 does not fit an int. Both ends of a CLI11
    // range are allowed, so 1 is the smallest answer size and 0 is refused.
    serve->add_option("--max-samples", srv.max_samples, "samples one dataselect answer may hold; more get 413 (default 500000000)")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 50));
    serve->add_option("--threads", srv.threads, "worker threads (default 8)")->check(CLI::Range(1, 256));
    serve->add_option("--max-connections", srv.max_connections, "open connections, at work and waiting (default 64)")
        ->check(CLI::Range(1, 4096));
    serve->add_option("--read-timeout", srv.read_timeout, "seconds a client may leave a read waiting (default 10)")
        ->check(CLI::Range(1, 3600));
    serve->add_option("--max-body", srv.max_body, "bytes of a POST body (default 1048576)")->check(CLI::Range(size_t{1}, size_t{1} << 30));
    serve->add_option("--auth", srv.auth, "password file (htdigest format, realm FDSN) for the queryauth resources");
    serve->add_option("--log", srv.log, "access log file (default: standard error)");

    plot::Request pic;
    // Kept apart from pic until after the parse, when the times are converted and the channel list
    // is split at its commas.
    std::string start, end, chans;
    CLI::App* plot_cmd = app.add_subcommand("plot", "draw each channel of a wfdisc file as a panel over UTC time");
    plot_cmd->add_option("WFDISC", pic.wfdisc, "wfdisc file")->required();
    plot_cmd->add_option("--out", pic.out, "picture to write (.png, .svg or .pdf); default: WFDISC's stem .png");
    plot_cmd->add_option("--start", start, "start of the window (YYYY-MM-DDTHH:MM:SS or epoch seconds)");
    plot_cmd->add_option("--end", end, "end of the window");
    plot_cmd->add_option("--chan", chans, "channels to draw, comma-separated");
    plot_cmd->add_option("--sta", pic.sta, "station to draw");
    plot_cmd->add_option("--width", pic.width, "picture width in pixels")->check(CLI::Range(200, 20000));
    plot_cmd->add_option("--panel-height", pic.panel_height, "pixels per channel")->check(CLI::Range(30, 2000));

    campaign::CoverageOptions cov;
    std::string cov_start, cov_end;
    CLI::App* coverage = app.add_subcommand(
        "coverage", "draw the campaign's data per station and channel over time, from its database");
    coverage->add_option("OUTROOT", cov.root)->required();
    coverage->add_option("--out", cov.out, "picture to write (.png, .svg or .pdf); default: OUTROOT/coverage.png");
    coverage->add_option("--start", cov_start, "start of the window (YYYY-MM-DDTHH:MM:SS or epoch seconds)");
    coverage->add_option("--end", cov_end, "end of the window");
    coverage->add_option("--width", cov.width, "picture width in pixels")->check(CLI::Range(300, 20000));

    campaign::QualityOptions qual;
    std::string qual_sta;
    CLI::App* quality = app.add_subcommand("quality", "quality figures per station, channel and UTC day");
    quality->add_option("OUTROOT", qual.root)->required();
    quality->add_option("--sta", qual_sta, "only these stations, comma-separated");
    quality->add_flag("--csv", qual.csv, "print CSV");

    campaign::PageOptions page;
    CLI::App* report = app.add_subcommand("report", "write the campaign's report page, one self-contained HTML file");
    report->add_option("OUTROOT", page.root)->required();
    report->add_option("--out", page.out, "the page to write; default: OUTROOT/report.html");
    report->add_option("--max-drift", page.max_drift, "ppm above which a station's clock drift is counted (1)")
        ->check(CLI::NonNegativeNumber);
    campaign::CutOptions cut;
    std::string cut_start, cut_end, cut_sta, cut_chan;
    CLI::App* cut_cmd = app.add_subcommand(
        "cut", "write a time window, or one per event of a catalogue, of the campaign as CSS, miniSEED or SAC");
    cut_cmd->add_option("OUTROOT", cut.root)->required();
    cut_cmd->add_option("--out", cut.out, "the window's folder; with --events, the folder of the event folders")
        ->required();
    // The option pointers of the cut command are kept for the rules below and for the count()
    // tests after the parse, which tell a given option from one left at its default.
    CLI::Option* cut_start_opt =
        cut_cmd->add_option("--start", cut_start, "start of the window (YYYY-MM-DDTHH:MM:SS or epoch seconds)");
    CLI::Option* cut_end_opt = cut_cmd->add_option("--end", cut_end, "end of the window (not included)");
    CLI::Option* cut_events = cut_cmd->add_option("--events", cut.events, "catalogue (CSV or QuakeML): a window per event");
    CLI::Option* cut_before =
        cut_cmd->add_option("--before", cut.before, "seconds before each origin time")->needs(cut_events);
    CLI::Option* cut_after = cut_cmd->add_option("--after", cut.after, "seconds after each origin time")->needs(cut_events);
    // These rules leave two complete forms: --start with --end, or --events with --before and
    // --after. Half a pair is a parse error, and so is mixing the forms. Giving neither form
    // breaks none of these rules, so that case is tested after the parse.
    cut_events->needs(cut_before)->needs(cut_after)->excludes(cut_start_opt)->excludes(cut_end_opt);
    cut_start_opt->needs(cut_end_opt);
    cut_end_opt->needs(cut_start_opt);
    cut_cmd->add_option("--sta", cut_sta, "stations, comma-separated (default all)");
    cut_cmd->add_option("--chan", cut_chan, "channels, comma-separated (default all)");
    cut_cmd->add_option("--format", cut.format, "css (default), mseed or sac")
        ->check(CLI::IsMember({"css", "mseed", "sac"}));
    cut_cmd->add_option("--network", cut.network, "SEED network code of channels the database gives none");
    cut_cmd->add_option("--location", cut.location, "SEED location code of channels the database gives none");
    cut_cmd->add_flag("--correct-time", cut.correct_time,
                      "miniSEED times corrected by each station's clock model (quality Q), window.clock.json says what was applied");
    cut_cmd->add_option("--record-length", cut.record_length, "miniSEED record length in bytes (default 4096)")
        ->check(kRecordLength);
    cut_cmd->add_option("-j,--jobs", cut.jobs, "windows written at once (default: the number of CPUs)")
        ->check(CLI::Range(1u, 1024u));
    cut_cmd->add_option("--report", cut.report, "write the summary as JSON into this file");

    try {
        // The checks below throw CLI::ValidationError, which is a ParseError, so they share the
        // catch block with CLI11's own errors and end with the same message style and exit code.
        app.parse(argc, argv);
        if (cut_cmd->parsed()) {
            // Testing --start alone is enough here, because needs() has already made sure that
            // --end came with it.
            if (!cut_events->count() && !cut_start_opt->count())
                throw CLI::ValidationError("cut", "give --start and --end, or --events with --before and --after");
            // For a catalogue run both texts are empty and the parsing is skipped, so cut.start
            // and cut.end keep their defaults.
            if (!cut_start.empty() && !plot::parse_time(cut_start, cut.start))
                throw CLI::ValidationError("--start", "'" + cut_start + "' is not a time");
            if (!cut_end.empty() && !plot::parse_time(cut_end, cut.end))
                throw CLI::ValidationError("--end", "'" + cut_end + "' is not a time");
            // Written as "not less than" so that equal times are refused too: the end is not
            // included, and such a window would hold nothing.
            if (cut_start_opt->count() && !(cut.start < cut.end))
                throw CLI::ValidationError("--end", "'" + cut_end + "' is not after --start");
            // One side may be zero: --before 0 --after 60 is a window of 60 seconds from the
            // origin time. Both zero would give an empty window, which the sum test refuses.
            if (cut_events->count() && (cut.before < 0 || cut.after < 0 || !(cut.before + cut.after > 0)))
                throw CLI::ValidationError("--before", "--before and --after take seconds >= 0, not both 0");
            cut.sta = split_commas(cut_sta);
            cut.chan = split_commas(cut_chan);
            // A value such as "," splits into no parts at all. Without this test the empty list
            // would look the same as a missing --sta, which means all stations, so the user would
            // get far more than was asked for.
            if (cut_cmd->count("--sta") && cut.sta.empty()) throw CLI::ValidationError("--sta", "names no station");
            if (cut_cmd->count("--chan") && cut.chan.empty()) throw CLI::ValidationError("--chan", "names no channel");
        }
        // Tested by count and not by an empty string, so an explicit --shard "" is refused as
        // well. Without the option, shard_k and shard_n keep their defaults.
        if (conv->count("--shard") > 0) {
            std::string why = parse_shard(shard, opt.shard_k, opt.shard_n);
            if (!why.empty()) throw CLI::ValidationError("--shard", why);
        }
        // The assignment inside the condition does two jobs: it records that a start was given and
        // catches text that is no time. No test for the plot command is needed, since start stays
        // empty under the other commands. The coverage and export windows below work the same way.
        if (!start.empty() && !(pic.has_start = plot::parse_time(start, pic.start)))
            throw CLI::ValidationError("--start", "'" + start + "' is not a time");
        if (!end.empty() && !(pic.has_end = plot::parse_time(end, pic.end)))
            throw CLI::ValidationError("--end", "'" + end + "' is not a time");
        pic.chans = split_commas(chans);
        if (!cov_start.empty() && !(cov.has_start = plot::parse_time(cov_start, cov.start)))
            throw CLI::ValidationError("--start", "'" + cov_start + "' is not a time");
        if (!cov_end.empty() && !(cov.has_end = plot::parse_time(cov_end, cov.end)))
            throw CLI::ValidationError("--end", "'" + cov_end + "' is not a time");
        if (!sds_start.empty() && !(sds.has_start = plot::parse_time(sds_start, sds.start)))
            throw CLI::ValidationError("--start", "'" + sds_start + "' is not a time");
        if (!sds_end.empty() && !(sds.has_end = plot::parse_time(sds_end, sds.end)))
            throw CLI::ValidationError("--end", "'" + sds_end + "' is not a time");
        // Order matters only when both ends are given, since an export may be open on either side.
        // Equal times are refused, because the end day is tested as "before this time".
        if (sds.has_start && sds.has_end && !(sds.start < sds.end))
            throw CLI::ValidationError("--end", "'" + sds_end + "' is not after --start");
        sds.sta = split_commas(sds_sta);
        qual.stas = split_commas(qual_sta);
        // Like the test for cut: a list of nothing but commas is an error and does not silently
        // mean all stations.
        if (quality->count("--sta") && qual.stas.empty()) throw CLI::ValidationError("--sta", "names no station");
        if (export_sds->count("--sta") && sds.sta.empty())
            throw CLI::ValidationError("--sta", "names no station");
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing. app.exit prints the text that
        // belongs to the exception and returns 0 for those two, while its various error codes are
        // all folded into 2.
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    // Becomes 1 for bar and 0 for lines. Without the option the default of opt.progress stays,
    // which leaves the choice to the run.
    if (!progress.empty()) opt.progress = progress == "bar" ? 1 : 0;
    // Gives -1 for quiet, 1 for verbose and 0 for neither.
    opt.verbosity = quiet ? -1 : verbose ? 1 : 0;

    // Comes after the parse, so help and usage errors end without touching signal handling, and
    // before the dispatch, so that the flag is connected when a command begins its work.
    stop_signals_install(g_stop);
    opt.stop = &g_stop;
    // Hands over the same flag for waits that get no options struct, so a stop request can reach
    // them too.
    campaign::set_wait_stop(&g_stop);
    // Exactly one of the commands below runs and sets rc. The stop pointers of the other structs
    // are filled in as well, which has no effect because those structs are not used.
    int rc = 0;
    if (conv->parsed()) rc = campaign::run_convert(opt);
    if (index->parsed()) rc = campaign::run_index(root, index_stations, &g_stop);
    if (status->parsed()) rc = campaign::run_status(root);
    forget.stop = &g_stop;
    if (forget_cmd->parsed()) rc = campaign::run_forget(forget);
    if (gaps->parsed()) rc = campaign::run_gaps(root);
    sds.stop = &g_stop;
    rebuild.stop = &g_stop;
    if (rebuild_cmd->parsed()) rc = campaign::run_rebuild(rebuild);
    if (timing->parsed()) rc = campaign::run_timing(root, timing_detail);
    if (validate->parsed()) rc = campaign::run_validate(root, max_distance);
    if (responses->parsed()) rc = campaign::run_responses(resp);
    if (export_sds->parsed()) rc = campaign::run_export_sds(sds);
    srv.stop = &g_stop;
    if (serve->parsed()) rc = campaign::run_serve(srv);
    if (plot_cmd->parsed()) rc = campaign::run_plot(pic);
    if (coverage->parsed()) rc = campaign::run_coverage(cov);
    if (quality->parsed()) rc = campaign::run_quality(qual);
    if (report->parsed()) rc = campaign::run_page(page);
    if (cut_cmd->parsed()) {
        // Has to be set before run_cut, which receives the flag through the struct and not as an
        // argument of its own.
        cut.stop = &g_stop;
        rc = campaign::run_cut(cut);
    }
    std::fflush(stdout);
    return rc;
}
