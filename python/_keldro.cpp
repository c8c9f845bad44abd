// The Python module keldro._keldro: recordings read into memory and a
// campaign's lines and sample files, over the same library as the programs.
// The interpreter lock is released while files are read and converted, so
// threads read in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "campaign/health/stamps.h"
#include "campaign/outputs/export.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/db.h"
#include "campaign/session/session.h"
#include "driver/conversion.h"
#include "driver/names.h"
#include "mseed/mseed.h"
#include "platform/files.h"
#include "stations/station_table.h"
#include "wfdisc/wfdisc.h"
#include "mseed/stored.h"
#include "wfdisc_read/wfdisc_read.h"

namespace py = pybind11;

namespace {

// The exception of a refused recording ("Bad recording: ...").
PyObject* bad_recording = nullptr;

[[noreturn]] void raise(const Outcome& o) {
    if (o.status == Status::refused) {
        PyErr_SetString(bad_recording, o.message.c_str());
        throw py::error_already_set();
    }
    if (o.err != 0) {
        // OSError picks the subclass of the error number (FileNotFoundError, ...).
        py::object e = py::module_::import("builtins").attr("OSError")(o.err, o.message);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
    throw std::runtime_error(o.message);
}

// A time as the wfdisc line prints it (five decimals), so that a trace
// starts where a reader of the CSS files finds it.
double printed_time(double t) { return std::strtod(time_text(t).c_str(), nullptr); }

py::array_t<int32_t> owned_array(std::unique_ptr<int32_t[]> data, int64_t n) {
    int32_t* p = data.release();
    py::capsule owner(p, [](void* q) { delete[] static_cast<int32_t*>(q); });
    return py::array_t<int32_t>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(int32_t))}, p,
                                owner);
}

py::dict health_dict(const campaign::BlockHealth& h) {
    py::dict d;
    d["blocks"] = h.blocks;
    d["block_seconds"] = h.rec_len;
    d["stamps"] = !h.no_stamps;
    d["implausible_stamps"] = h.implausible;
    py::list runs;
    for (const campaign::StampRun& r : h.runs) {
        py::dict run;
        run["block"] = r.block;
        run["blocks"] = r.blocks;
        run["stamp"] = r.stamp;
        run["implied"] = r.implied;
        run["difference"] = r.diff();
        runs.append(run);
    }
    d["stamp_runs"] = runs;
    if (h.has_position) {
        d["latitude"] = h.lat;
        d["longitude"] = h.lon;
        d["elevation"] = h.alt;
        d["position_blocks"] = h.position_blocks;
    }
    return d;
}

// keldro.read's work: the recording's channels as signed counts with what
// their wfdisc lines say, calibrated by the station table when given.
py::dict read_into_memory(const std::string& path, bool headonly, const std::vector<std::string>& channels,
              const std::string& stations, unsigned lanes) {
    MemoryResult res;
    campaign::BlockHealth health;
    StationLoad load;
    {
        py::gil_scoped_release nogil;
        if (!stations.empty()) load = load_station_table(stations);
        if (load.ok()) {
            std::unique_ptr<campaign::BlockHeaders> headers;
            MemoryRequest req;
            req.input = path;
            req.headonly = headonly;
            req.channels = channels;
            req.lanes = lanes;
            req.planned = [&](const RecordingPlan& plan) { headers = std::make_unique<campaign::BlockHeaders>(plan); };
            req.input_read = [&](int64_t off, const uint8_t* p, size_t n) { headers->take(off, p, n); };
            res = read_recording(req);
            if (headers) headers->finish(health);
        }
    }
    if (!load.ok()) {
        std::string text;
        for (const std::string& e : load.errors) text += (text.empty() ? "" : "\n") + e;
        throw py::value_error(text);
    }
    if (!res.outcome.good()) raise(res.outcome);

    std::vector<wfdisc> lines;
    for (const MemoryChannel& c : res.channels) lines.push_back(c.line);
    std::vector<double> calibs;
    if (!stations.empty()) {
        campaign::rename_stations(load.table, res.station, lines);
        campaign::calibrate(load.table, lines, calibs);
    }
    py::list traces;
    for (size_t i = 0; i < res.channels.size(); ++i) {
        MemoryChannel& c = res.channels[i];
        const wfdisc& w = lines[i];
        py::dict t;
        t["station"] = std::string(w.sta);
        t["channel"] = std::string(w.chan);
        t["starttime"] = printed_time(w.time);
        t["sampling_rate"] = static_cast<double>(w.smprate);
        t["npts"] = static_cast<int64_t>(w.nsamp);
        if (!stations.empty() && w.chanid >= 0) {
            t["calib"] = calibs[i];
            t["calper"] = static_cast<double>(w.calper);
        }
        if (c.samples)
            t["data"] = owned_array(std::move(c.samples), std::min<int64_t>(w.nsamp, c.converted));
        traces.append(t);
    }
    py::dict out;
    out["traces"] = traces;
    out["station"] = res.station;
    out["warnings"] = res.warnings;
    py::dict ruva = health.read ? health_dict(health) : py::dict();
    const RecordingPlan& plan = res.plan;
    // The configuration's position, where it holds one.
    const double lat = plan.ds.lat, lon = plan.ds.lon, alt = plan.ds.alt;
    if (std::isfinite(alt) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180 && (lat != 0 || lon != 0)) {
        ruva["configured_latitude"] = lat;
        ruva["configured_longitude"] = lon;
        ruva["configured_elevation"] = alt;
    }
    out["ruva"] = ruva;
    return out;
}

// Whether `path` is a recording the converter takes: its configuration and
// first block header read and check as a conversion's do.
bool is_recording(const std::string& path) {
    py::gil_scoped_release nogil;
    InFile in;
    if (in_open(path, in) != 0) return false;
    RecordingPlan plan;
    std::string why;
    const bool ok = make_recording_plan(in, plan, why) == 0;
    in_close(in);
    return ok;
}

// ---- The campaign ----

// The done recordings' lines that touch [t0, t1] with their SEED codes as
// export-sds gives them: from the codes the campaign keeps, else `network`
// and `location`. The campaign is opened in a read session: nothing is
// written, and the recordings a running conversion has committed but not
// yet moved into place are left out. Lines without codes are left out too,
// each told in `skipped`; `told` holds what opening the session told.
py::dict campaign_lines(const std::string& root, double t0, double t1, const std::string& network,
                        const std::string& location) {
    std::vector<campaign::CutLine> lines;
    std::vector<std::string> told, skipped;
    std::vector<mseed::Codes> codes;
    std::vector<size_t> kept_lines;
    std::string error;
    {
        py::gil_scoped_release nogil;
        try {
            campaign::SessionOptions opt;
            opt.root = root;
            opt.use = campaign::Use::read;
            campaign::Session session(opt);
            told = session.told();
            // The session reads one snapshot: the lines and the placements
            // not yet finished are of the same committed state.
            campaign::Db& db = session.db();
            for (campaign::CutLine& l : campaign::cut_lines(db, t0, t1))
                if (!session.unplaced().count(l.recording)) lines.push_back(std::move(l));
            const StationTable kept = campaign::kept_seed_codes(db);
            auto code = campaign::codes_from(kept.rows.empty() ? nullptr : &kept, network, location);
            for (size_t i = 0; i < lines.size(); ++i) {
                css::WfdiscLine l;
                l.sta = lines[i].sta;
                l.chan = lines[i].chan;
                l.time = lines[i].time;
                mseed::Codes c;
                const std::string why = code(l, c);
                if (!why.empty()) {
                    skipped.push_back(lines[i].path + ": " + why);
                    continue;
                }
                codes.push_back(c);
                kept_lines.push_back(i);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) throw py::value_error(error);
    py::list out;
    for (size_t k = 0; k < kept_lines.size(); ++k) {
        const campaign::CutLine& l = lines[kept_lines[k]];
        const mseed::Codes& c = codes[k];
        out.append(py::make_tuple(c.network, c.station, c.location, c.channel, l.time, l.smprate, l.nsamp,
                                  root + "/" + l.path, l.datatype, l.foff, l.calib, l.calper));
    }
    py::dict d;
    d["lines"] = out;
    d["skipped"] = skipped;
    d["told"] = told;
    return d;
}

// Reads samples first .. first + count - 1 of the line whose sample file is
// `path`, as signed counts, into `out` from index `at` on.
void read_line_counts(py::array_t<int32_t, py::array::c_style> out, int64_t at, const std::string& path,
                      const std::string& datatype, int64_t foff, int64_t nsamp, int64_t first, int64_t count) {
    if (at < 0 || count < 0 || at + count > out.shape(0)) throw py::value_error("samples beyond the array");
    int32_t* dst = out.mutable_data() + at;
    std::string error;
    {
        py::gil_scoped_release nogil;
        try {
            css::WfdiscLine line;
            line.path = path;
            line.datatype = datatype;
            if (!css::parse_sample_type(datatype, line.type)) throw css::Error(path + ": unknown datatype " + datatype);
            line.foff = foff;
            line.nsamp = nsamp;
            mseed::LineCounts reader(line);
            if (!reader.warning().empty()) throw css::Error(reader.warning());
            if (!reader.seek(first)) throw css::Error(path + ": cannot go to sample " + std::to_string(first));
            int64_t got = 0;
            while (got < count) {
                const size_t n = reader.read(dst + got, static_cast<size_t>(count - got));
                if (n == 0) throw css::Error(path + ": " + std::to_string(count - got) + " samples missing");
                got += static_cast<int64_t>(n);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) throw py::value_error(error);
}

}  // namespace

PYBIND11_MODULE(_keldro, m) {
    m.doc() = "RUVA recordings and KELDRO campaign archives in memory";
    m.attr("__version__") = KELDRO_VERSION;
    bad_recording = PyErr_NewExceptionWithDoc("keldro.BadRecording",
                                              "A recording the converter refuses (its message: Bad recording: ...).",
                                              PyExc_ValueError, nullptr);
    m.attr("BadRecording") = py::handle(bad_recording);
    m.def("read", &read_into_memory, py::arg("path"), py::arg("headonly") = false, py::arg("channels") = std::vector<std::string>{},
          py::arg("stations") = "", py::arg("lanes") = 0u);
    m.def("is_recording", &is_recording, py::arg("path"));
    m.def("campaign_lines", &campaign_lines, py::arg("root"), py::arg("t0"), py::arg("t1"), py::arg("network"),
          py::arg("location"));
    m.def("read_line_counts", &read_line_counts, py::arg("out"), py::arg("at"), py::arg("path"), py::arg("datatype"),
          py::arg("foff"), py::arg("nsamp"), py::arg("first"), py::arg("count"));
}
