/*
 * Builds the StationXML document in memory as a pugixml tree and saves it as UTF-8 text. The table
 * is cut into station epochs, these are grouped by network code, and the rows of an epoch become
 * its channels, so a station whose position or name changes appears once per epoch. Rates and
 * comments are joined to a row by its chanid, so the rows must be numbered before the call. The
 * epochs hold pointers into the table, which has to stay unchanged until the text is made.
 */
#include "stations/stationxml.h"

#include <pugixml.hpp>

#include <sstream>

#include "stations/response.h"
#include "timefmt/timefmt.h"

namespace {

std::string num(double v) { return response::number_text(v); }

// iso_text writes no zone, so the Z that marks the time as UTC is added here: 0 becomes
// 1970-01-01T00:00:00Z.
std::string when(double t) { return iso_text(t) + "Z"; }

void value(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

// An open epoch gets no endDate, since its offdate holds no meaningful time.
void dates(pugi::xml_node node, double ondate, bool open, double offdate) {
    node.append_attribute("startDate") = when(ondate).c_str();
    if (!open) node.append_attribute("endDate") = when(offdate).c_str();
}

// The schema declares a channel's children as a sequence, so the order of the appends below is
// part of the format and cannot be rearranged freely.
void channel(pugi::xml_node station, const StationRow& r, const StationXmlInfo& info) {
    pugi::xml_node ch = station.append_child("Channel");
    ch.append_attribute("code") = (r.seedchan.empty() ? r.chan : r.seedchan).c_str();
    ch.append_attribute("locationCode") = r.loc.c_str();
    dates(ch, r.ondate, r.open, r.offdate);
    if (r.restricted) ch.append_attribute("restrictedStatus") = "closed";
    if (!r.descrip.empty()) value(ch, "Description", r.descrip);
    if (auto c = info.comments.find(r.chanid); c != info.comments.end())
        for (const StationXmlInfo::Comment& k : c->second) {
            pugi::xml_node n = ch.append_child("Comment");
            value(n, "Value", k.value);
            value(n, "BeginEffectiveTime", when(k.begin));
            value(n, "EndEffectiveTime", when(k.end));
        }
    value(ch, "Latitude", num(r.lat));
    value(ch, "Longitude", num(r.lon));
    // The sensor's elevation: the ground's less the depth below it.
    value(ch, "Elevation", num(r.elev - r.edepth));
    value(ch, "Depth", num(r.edepth));
    value(ch, "Azimuth", num(r.hang));
    // hang and vang share a row, but Dip counts from the horizontal, positive downwards: a vang of
    // 0 gives -90, 90 gives 0 and 180 gives 90.
    value(ch, "Dip", num(r.vang - 90.0));
    if (auto rate = info.rates.find(r.chanid); rate != info.rates.end())
        value(ch, "SampleRate", num(rate->second));
    if (!r.instype.empty()) value(ch.append_child("Sensor"), "Type", r.instype);
    // A row with calib alone has one flat stage of 1 / (calib x 1e-9)
    // counts per metre (as 1e9 / calib: one rounding) at 1 / calper Hz.
    std::vector<response::Stage> stages = r.stages;
    // A calib of 2 nm/count, for example, gives a stage of 5e8 counts per metre.
    if (stages.empty()) stages.push_back(response::flat_stage(1e9 / r.calib, "M", "COUNTS"));
    // finish gets 0 for a channel whose rate is not known, while the SampleRate element above is
    // left out in that case.
    const auto rate = info.rates.find(r.chanid);
    response::write_xml(ch.append_child("Response"),
                        response::finish(std::move(stages), 1.0 / r.calper, rate == info.rates.end() ? 0 : rate->second));
}

}  // namespace

std::string stationxml_text(const StationTable& table, const StationXmlInfo& info) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("FDSNStationXML");
    root.append_attribute("xmlns") = "http://www.fdsn.org/xml/station/1";
    root.append_attribute("schemaVersion") = "1.2";
    value(root, "Source", info.source);
    value(root, "Created", when(info.created));

    // Networks in the order of their codes, each with its stations' epochs.
    std::vector<StationEpoch> epochs = station_epochs(table);
    // The pointers refer to elements of epochs, which must not grow or be reordered while by_net
    // is in use.
    std::map<std::string, std::vector<const StationEpoch*>> by_net;
    for (const StationEpoch& e : epochs) by_net[e.net].push_back(&e);
    for (const auto& [net, list] : by_net) {
        pugi::xml_node n = root.append_child("Network");
        n.append_attribute("code") = net.c_str();
        for (const StationEpoch* e : list) {
            pugi::xml_node st = n.append_child("Station");
            st.append_attribute("code") = (e->seedsta.empty() ? e->sta : e->seedsta).c_str();
            dates(st, e->ondate, e->open, e->offdate);
            value(st, "Latitude", num(e->lat));
            value(st, "Longitude", num(e->lon));
            value(st, "Elevation", num(e->elev));
            value(st.append_child("Site"), "Name", e->staname.empty() ? e->sta : e->staname);
            for (const StationRow* r : e->rows) channel(st, *r, info);
        }
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}
