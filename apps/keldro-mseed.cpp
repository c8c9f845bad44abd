// keldro-mseed: writes the lines of wfdisc files as miniSEED.
#include <CLI/CLI.hpp>

#include <iostream>

#include "mseed/export.h"

// Converts wfdisc files to miniSEED in one of two ways. By default each input is read and written
// to a file of its own in the output folder before the next one is opened. With --sds the loop
// only gathers the traces of all inputs, and one write_days call after it writes the day files. An
// input that throws is reported and the loop goes on, but the exit code becomes 1 and the day
// files are not written at all. Bad arguments end with 2.
int main(int argc, char** argv) {
    CLI::App app{"Writes each wfdisc file as REC.mseed (its stem), every line its own trace.",
                 "keldro-mseed"};
    std::vector<std::string> inputs;
    std::string out;
    bool sds = false;
    mseed::ExportOptions opt;
    app.add_option("WFDISC", inputs, "wfdisc files")->required();
    app.add_option("--network", opt.network, "SEED network code")->required();
    app.add_option("--location", opt.location, "SEED location code (default empty)");
    app.add_option("--record-length", opt.record_length, "record length in bytes, a power of two")
        ->check(CLI::Validator(
            [](std::string& s) {
                int n = 0;
                return CLI::detail::lexical_cast(s, n) && mseed::valid_record_length(n)
                           ? std::string()
                           : s + " is not a power of two from 512 to 8192";
            },
            "512..8192"));
    app.add_option("--threads", opt.threads, "threads packing channels at once (default: one per core, at most 8)")
        ->check(CLI::Range(1u, 64u));
    app.add_option("--out", out, "output folder")->required();
    app.add_flag("--sds", sds, "write day files of an SDS archive below the output folder instead");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise asking for
        // help would be reported as an error.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "keldro-mseed: " << e.what() << "\nRun keldro-mseed --help for the usage.\n";
        return 2;
    }
    int status = 0;
    std::vector<mseed::TraceSource> all;
    std::vector<css::Wfdisc> files;
    // With the full size reserved, push_back never moves the files already read. References to
    // them stay valid while the traces made from them wait in all.
    files.reserve(inputs.size());
    for (const std::string& in : inputs) {
        try {
            files.push_back(css::read_wfdisc(in));
            const css::Wfdisc& wf = files.back();
            for (const std::string& m : wf.messages) std::cerr << "keldro-mseed: warning: " << m << "\n";
            if (sds) {
                std::vector<std::string> warnings;
                for (auto& t : mseed::wfdisc_traces(wf, opt, warnings)) all.push_back(std::move(t));
                for (const std::string& w : warnings) std::cerr << "keldro-mseed: warning: " << w << "\n";
                continue;
            }
            size_t slash = in.rfind('/');
            std::string name = in.substr(slash == std::string::npos ? 0 : slash + 1);
            size_t dot = name.rfind('.');
            // Only the last extension goes: "data/run.1.wfdisc" becomes "run.1" and then
            // run.1.mseed. A name whose only dot comes first, such as ".wfdisc", is kept whole
            // instead of shrinking to nothing.
            if (dot != std::string::npos && dot > 0) name.resize(dot);
            const std::string path = out + "/" + name + ".mseed";
            mseed::ExportResult r = mseed::write_wfdisc_mseed(wf, opt, path);
            for (const std::string& w : r.warnings) std::cerr << "keldro-mseed: warning: " << w << "\n";
            std::cout << path << "\n";
        } catch (const std::exception& e) {
            std::cerr << "keldro-mseed: " << e.what() << "\n";
            status = 1;
        }
    }
    if (sds && status == 0) {
        try {
            for (const std::string& p : mseed::write_days(out, all, opt.record_length)) std::cout << p << "\n";
        } catch (const std::exception& e) {
            std::cerr << "keldro-mseed: " << e.what() << "\n";
            status = 1;
        }
    }
    return status;
}
