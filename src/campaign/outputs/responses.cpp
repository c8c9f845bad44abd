/*
 * Writes the instrument responses of a campaign as files in one of three formats. run_responses
 * checks the format and opens the session, and write_responses takes the channel epochs from
 * campaign.xml through campaign_responses. The file texts are all made in memory first and then
 * written one by one, each after its path was checked against the campaign.
 */
#include "campaign/outputs/responses.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "campaign/session/command.h"
#include "campaign/session/report_path.h"
#include "campaign/session/session.h"
#include "campaign/session/tree.h"
#include "timefmt/timefmt.h"

namespace campaign {

// The document is read whole and in binary, so that the parser gets its bytes unchanged. Returns
// "" or a message that already names the file.
std::string campaign_responses(const std::string& root, std::vector<response::Channel>& out) {
    const std::string path = root + "/campaign.xml";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + " cannot be read: " + std::strerror(errno) +
               " (convert or index the campaign with --stations to describe its responses)";
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    if (!response::read_channels(text.str(), out, why)) return path + ": " + why;
    return "";
}

// The start time keeps the epochs of one channel apart. Its colons are dropped, as some file
// systems refuse them: 12:30:00 becomes 123000. An empty location code leaves two dots side by
// side.
std::string response_file_name(const response::Channel& c, const std::string& ext) {
    std::string when = iso_text(c.start);
    std::erase(when, ':');
    return c.net + "." + c.sta + "." + c.loc + "." + c.chan + "." + when + ext;
}

namespace {

// The responses of the campaign `session` opened, written into opt.out.
int write_responses(const ResponsesOptions& opt, Session& session) {
    std::vector<response::Channel> channels;
    // Read before the folder is made, so that a campaign without a readable campaign.xml leaves no
    // empty folder behind.
    if (const std::string why = campaign_responses(session.root(), channels); !why.empty()) return fail(why);
    if (const std::string why = make_folders(opt.out); !why.empty()) return fail(why);

    std::vector<std::pair<std::string, std::string>> files;  // name, text
    int status = 0;
    if (opt.format == "resp") {
        // A RESP file holds all epochs of its channel: the name has no start time, and the texts
        // are appended in the order of the document.
        std::map<std::string, std::string> by_channel;
        for (const response::Channel& c : channels)
            if (!c.response.stages.empty())
                by_channel["RESP." + c.net + "." + c.sta + "." + c.loc + "." + c.chan] += response::resp_text(c);
        files.assign(by_channel.begin(), by_channel.end());
    } else {
        for (const response::Channel& c : channels) {
            // An epoch without stages has no response to write; it is passed over without failing
            // the command.
            if (c.response.stages.empty()) continue;
            if (opt.format == "stationxml") {
                files.emplace_back(response_file_name(c, ".xml"), c.xml);
                continue;
            }
            std::string why;
            const std::string text = response::sacpz_text(c, why);
            // An empty text means that the response cannot be put in this format. That epoch is
            // told and the others are still written.
            if (text.empty()) status = fail(response_file_name(c, ".sacpz") + ": " + why);
            else files.emplace_back(response_file_name(c, ".sacpz"), text);
        }
    }
    for (const auto& [name, text] : files) {
        // Never over a file of the campaign or a recording.
        if (const std::string why = report_refused("", opt.out + "/" + name, ReportKind::response, session.root(),
                                                   {}, &session.db());
            !why.empty()) {
            status = fail(why);
            continue;
        }
        if (const std::string why = write_atomically(opt.out + "/" + name, text); !why.empty()) {
            status = fail(why);
            continue;
        }
        std::printf("written  %s\n", name.c_str());
    }
    std::printf("Responses of %zu channel epochs: %zu files in %s\n", channels.size(), files.size(), opt.out.c_str());
    return status;
}

}  // namespace

int run_responses(const ResponsesOptions& opt) {
    // Checked here because write_responses takes whatever is neither resp nor stationxml as sacpz.
    if (opt.format != "sacpz" && opt.format != "resp" && opt.format != "stationxml")
        return fail("--format takes sacpz, resp or stationxml, not '" + opt.format + "'", 2);
    // The campaign is read through its session; the responses are those of
    // the StationXML document written beside its database.
    SessionOptions so;
    so.root = opt.root;
    return with_session(so, [&opt](Session& session) { return write_responses(opt, session); });
}

}  // namespace campaign
