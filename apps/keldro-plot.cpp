// keldro-plot: draws the channels of a wfdisc file as a quick-look picture.
#include <CLI/CLI.hpp>

#include <iostream>

#include "plot/plot.h"

// Draws one picture from one wfdisc file: the options fill a plot::Request, the time texts are
// turned into window bounds, the channel list is split, and plot::draw does the rest. Warnings and
// errors go to standard error. Bad arguments, unreadable times included, end with 2, and a failure
// while drawing ends with 1.
int main(int argc, char** argv) {
    CLI::App app{"Draws each channel of a wfdisc file as a panel over a UTC time axis.", "keldro-plot"};
    plot::Request req;
    std::string start, end, chans;
    app.add_option("WFDISC", req.wfdisc, "wfdisc file")->required();
    app.add_option("--out", req.out, "picture to write (.png, .svg or .pdf); default: WFDISC's stem .png");
    app.add_option("--start", start, "start of the window (YYYY-MM-DDTHH:MM:SS or epoch seconds)");
    app.add_option("--end", end, "end of the window");
    app.add_option("--chan", chans, "channels to draw, comma-separated");
    app.add_option("--sta", req.sta, "station to draw");
    app.add_option("--width", req.width, "picture width in pixels")->check(CLI::Range(200, 20000));
    app.add_option("--panel-height", req.panel_height, "pixels per channel")->check(CLI::Range(30, 2000));
    try {
        app.parse(argc, argv);
        // has_start is set by the same expression that parses the time, so it is true only when
        // req.start was filled. Without --start it keeps its default.
        if (!start.empty() && !(req.has_start = plot::parse_time(start, req.start))) {
            throw CLI::ValidationError("--start", "'" + start + "' is not a time");
        }
        if (!end.empty() && !(req.has_end = plot::parse_time(end, req.end))) {
            throw CLI::ValidationError("--end", "'" + end + "' is not a time");
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "keldro-plot: " << e.what() << "\nRun keldro-plot --help for the usage.\n";
        return 2;
    }
    // Empty parts are skipped: "BHZ,,BHN" selects two channels, and a lone comma leaves the list
    // as empty as no --chan would.
    for (size_t at = 0; !chans.empty() && at != std::string::npos;) {
        size_t comma = chans.find(',', at);
        std::string c = chans.substr(at, comma == std::string::npos ? comma : comma - at);
        if (!c.empty()) req.chans.push_back(c);
        at = comma == std::string::npos ? comma : comma + 1;
    }
    try {
        plot::Result r = plot::draw(req);
        for (const std::string& w : r.warnings) std::cerr << "keldro-plot: warning: " << w << "\n";
        // The path is printed only when the user did not choose it.
        if (req.out.empty()) std::cout << r.out << "\n";
    } catch (const std::exception& e) {
        std::cerr << "keldro-plot: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
