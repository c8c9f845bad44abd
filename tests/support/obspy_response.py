"""Reads a campaign's responses with ObsPy, every warning an error, and
prints one line per check with "yes" or "no" (and the figures behind a
"no" on standard error). The JSON file given names the StationXML
document and what each check is about:

  geophones: id, fn, h, g, d: evalresp of the StationXML against the
             analytic velocity response g d s^2 / (s^2 + 2 h w0 s + w0^2)
  sines:     id, mseed, hz, amplitude (counts): remove_response(output=VEL)
             gives amplitude / |H(hz)|
  files:     id, sensor, digitizer: the channel's stages are those of the
             two StationXML response files, in that order
  flat:      id, calib: a row with calib alone is one stage with units, flat
  paz:       id, file, zeros, poles, constant: attach_paz reads them
  resp:      id, file: read_inventory(format=RESP) gives stages of the
             StationXML's units and the same response
"""
import json
import sys

import numpy as np
from obspy import UTCDateTime, read, read_inventory
from obspy.io.sac.sacpz import attach_paz
from obspy.core.trace import Trace
import warnings

warnings.simplefilter("error")

with open(sys.argv[1]) as f:
    exp = json.load(f)
inv = read_inventory(exp["stationxml"], format="STATIONXML")
when = UTCDateTime(exp["time"])


def say(what, ok, detail=""):
    print(f"{what}: {'yes' if ok else 'no'}")
    if not ok:
        print(f"{what}: {detail}", file=sys.stderr)


def analytic(f, fn, h, g, d):
    w0 = 2 * np.pi * fn
    s = 2j * np.pi * np.asarray(f, dtype=float)
    return g * d * s**2 / (s**2 + 2 * h * w0 * s + w0**2)


for c in exp.get("geophones", []):
    resp = inv.get_response(c["id"], when)
    h, f = resp.get_evalresp_response(0.01, 2**14, output="VEL")
    band = f >= 0.1
    a = analytic(f[band], c["fn"], c["h"], c["g"], c["d"])
    worst = float(np.max(np.abs(h[band] - a) / np.abs(a)))
    say(f"{c['id']} evalresp from 0.1 Hz to {f[-1]:g} Hz within 0.1 %", worst <= 1e-3, f"worst {worst:.3g}")
    sens = resp.instrument_sensitivity
    at = abs(resp.get_evalresp_response_for_frequencies([sens.frequency], output="VEL")[0])
    say(f"{c['id']} sensitivity {sens.value:.6g} at {sens.frequency:g} Hz, input {sens.input_units}",
        abs(at - sens.value) <= 1e-6 * sens.value, f"evalresp {at}")

for c in exp.get("sines", []):
    st = read(c["mseed"], format="MSEED").select(id=c["id"])
    st.merge()
    tr = st[0]
    tr.data = tr.data.astype(np.float64)
    hz = c["hz"]
    nyq = tr.stats.sampling_rate / 2
    pre = [hz / 4, hz / 2, min(2 * hz, 0.8 * nyq), min(3 * hz, 0.9 * nyq)]
    tr.remove_response(inventory=inv, output="VEL", water_level=None, pre_filt=pre)
    # Least-squares amplitude of the sine over the middle half, away from the taper.
    n = tr.stats.npts
    t = np.arange(n) / tr.stats.sampling_rate
    mid = slice(n // 4, 3 * n // 4)
    m = np.column_stack([np.sin(2 * np.pi * hz * t[mid]), np.cos(2 * np.pi * hz * t[mid])])
    coef = np.linalg.lstsq(m, tr.data[mid], rcond=None)[0]
    got = float(np.hypot(*coef))
    want = c["amplitude"] / abs(analytic([hz], c["fn"], c["h"], c["g"], c["d"])[0])
    say(f"{c['id']} sine of {hz:g} Hz: amplitude / |H| within 1 %", abs(got / want - 1) <= 0.01,
        f"got {got:.6g} m/s, want {want:.6g}")


def same_stage(a, b):
    keys = ["input_units", "output_units", "stage_gain", "stage_gain_frequency", "decimation_input_sample_rate",
            "decimation_factor", "decimation_offset", "decimation_delay", "decimation_correction",
            "pz_transfer_function_type", "normalization_factor", "normalization_frequency", "zeros", "poles",
            "cf_transfer_function_type", "numerator", "denominator", "symmetry", "coefficients"]
    if type(a) is not type(b):
        return f"{type(a).__name__} is not {type(b).__name__}"
    for k in keys:
        va, vb = getattr(a, k, None), getattr(b, k, None)
        if isinstance(va, list):
            va, vb = [complex(x) for x in va], [complex(x) for x in vb]
        if va != vb:
            return f"{k}: {va} is not {vb}"
    return ""


def stages_of_file(path):
    return read_inventory(path, format="STATIONXML")[0][0][0].response.response_stages


for c in exp.get("files", []):
    got = inv.get_response(c["id"], when).response_stages
    want = stages_of_file(c["sensor"]) + stages_of_file(c["digitizer"])
    faults = [f"stage {i + 1}: {same_stage(a, b)}" for i, (a, b) in enumerate(zip(got, want)) if same_stage(a, b)]
    numbers = [s.stage_sequence_number for s in got]
    ok = len(got) == len(want) and not faults and numbers == list(range(1, len(got) + 1))
    say(f"{c['id']} {len(got)} stages, those of its response files renumbered", ok,
        f"{len(got)} stages, {len(want)} in the files, numbers {numbers}; {faults}")

for c in exp.get("flat", []):
    resp = inv.get_response(c["id"], when)
    f = np.logspace(-2, np.log10(45), 30)
    h = np.abs(resp.get_evalresp_response_for_frequencies(f, output="DISP"))
    want = 1e9 / c["calib"]
    stage = resp.response_stages[0]
    ok = len(resp.response_stages) == 1 and np.allclose(h, want, rtol=1e-9, atol=0)
    say(f"{c['id']} one stage from {stage.input_units} to {stage.output_units}, flat at 1e9 / calib", ok, f"{h}")

for c in exp.get("paz", []):
    tr = Trace()
    attach_paz(tr, c["file"])
    paz = tr.stats.paz
    zeros = [complex(*z) for z in c["zeros"]]
    poles = [complex(*p) for p in c["poles"]]
    ok = (np.allclose(paz["zeros"], zeros, rtol=1e-9, atol=1e-9) and len(paz["zeros"]) == len(zeros) and
          np.allclose(paz["poles"], poles, rtol=1e-9, atol=0) and len(paz["poles"]) == len(poles) and
          abs(paz["gain"] / c["constant"] - 1) <= 1e-9)
    say(f"{c['id']} pole-zero file: {len(zeros)} zeros, {len(poles)} poles, constant {paz['gain']:.6g}", ok,
        f"{paz}")

for c in exp.get("resp", []):
    got = read_inventory(c["file"], format="RESP").get_response(c["id"], when)
    want = inv.get_response(c["id"], when)
    units = [(s.input_units.upper(), s.output_units.upper()) for s in got.response_stages]
    f = np.logspace(-1, np.log10(45), 50)
    hg = got.get_evalresp_response_for_frequencies(f, output="VEL")
    hw = want.get_evalresp_response_for_frequencies(f, output="VEL")
    worst = float(np.max(np.abs(hg - hw) / np.abs(hw)))
    ok = units == [(s.input_units.upper(), s.output_units.upper()) for s in want.response_stages] and worst <= 1e-5
    say(f"{c['id']} RESP file: {len(got.response_stages)} stages of the same units, the same response", ok,
        f"worst {worst:.3g}; units {units}")
