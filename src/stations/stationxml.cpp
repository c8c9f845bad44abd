#include "stations/stationxml.h"

#include <pugixml.hpp>

#include <charconv>
#include <sstream>

#include "timefmt/timefmt.h"

namespace {

// The shortest text that reads back as `v`.
std::string num(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

std::string when(double t) { return iso_text(t) + "Z"; }

void value(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

void dates(pugi::xml_node node, double ondate, bool open, double offdate) {
    node.append_attribute("startDate") = when(ondate).c_str();
    if (!open) node.append_attribute("endDate") = when(offdate).c_str();
}

void channel(pugi::xml_node station, const StationRow& r, const StationXmlInfo& info) {
    pugi::xml_node ch = station.append_child("Channel");
    ch.append_attribute("code") = (r.seedchan.empty() ? r.chan : r.seedchan).c_str();
    ch.append_attribute("locationCode") = r.loc.c_str();
    dates(ch, r.ondate, r.open, r.offdate);
    if (r.restricted) ch.append_attribute("restrictedStatus") = "closed";
    if (!r.descrip.empty()) value(ch, "Description", r.descrip);
    value(ch, "Latitude", num(r.lat));
    value(ch, "Longitude", num(r.lon));
    // The sensor's elevation: the ground's less the depth below it.
    value(ch, "Elevation", num(r.elev - r.edepth));
    value(ch, "Depth", num(r.edepth));
    value(ch, "Azimuth", num(r.hang));
    value(ch, "Dip", num(r.vang - 90.0));
    if (auto rate = info.rates.find(r.chanid); rate != info.rates.end())
        value(ch, "SampleRate", num(rate->second));
    if (!r.instype.empty()) value(ch.append_child("Sensor"), "Type", r.instype);
    pugi::xml_node response = ch.append_child("Response");
    pugi::xml_node s = response.append_child("InstrumentSensitivity");
    // 1 / (calib x 1e-9) counts per metre, as 1e9 / calib: one rounding.
    const std::string gain = num(1e9 / r.calib), frequency = num(1.0 / r.calper);
    value(s, "Value", gain);
    value(s, "Frequency", frequency);
    value(s.append_child("InputUnits"), "Name", "M");
    value(s.append_child("OutputUnits"), "Name", "COUNTS");
    // One stage of the same gain: readers that take the response from its
    // stages find the sensitivity there too.
    pugi::xml_node stage = response.append_child("Stage");
    stage.append_attribute("number") = 1;
    pugi::xml_node stage_gain = stage.append_child("StageGain");
    value(stage_gain, "Value", gain);
    value(stage_gain, "Frequency", frequency);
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
