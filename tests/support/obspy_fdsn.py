"""ObsPy's own FDSN client against keldro-batch serve.

Usage: obspy_fdsn.py SETTINGS.json

SETTINGS names the server (base_url, and small_url: the same campaign with
a small --max-samples), the export-sds archive of the campaign (sds), the
FDSN availability JSON schema, the campaign's StationXML, a user and password
of the password file, and whether LOM's BHZ is restricted. Prints one line
per check that fails and a last line "N checks, K wrong". Warnings are
errors: ObsPy warns and then drops a filter that a service description does
not list.
"""
import glob
import io
import json
import sys
import urllib.request
import warnings

import jsonschema
from obspy import UTCDateTime as T, read, read_inventory
from obspy.clients.fdsn import Client
from obspy.clients.fdsn.header import (FDSNBadRequestException, FDSNNoDataException,
                                       FDSNRequestTooLargeException, FDSNUnauthorizedException)

warnings.simplefilter("error")

with open(sys.argv[1]) as f:
    cfg = json.load(f)
checks = 0
wrong = []


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        wrong.append(what)
        print("wrong:", what)


def samples(stream, start=None, end=None):
    """{id: sorted [(microseconds, count)]} of the samples with start <= t < end."""
    out = {}
    for tr in stream:
        t0 = tr.stats.starttime.ns // 1000
        step = 1e6 / tr.stats.sampling_rate
        for i, v in enumerate(tr.data):
            t = t0 + round(i * step)
            if (start is None or t >= start.ns // 1000) and (end is None or t < end.ns // 1000):
                out.setdefault(tr.id, []).append((t, int(v)))
    return {k: sorted(v) for k, v in out.items()}


sds = read(cfg["sds"] + "/*/*/*/*/*")
restricted = {"XX.LOM.00.BHZ"} if cfg["restricted"] else set()


def want(ids, start, end):
    s = samples(sds, start, end)
    return {k: v for k, v in s.items() if any(k.endswith(i) or i == "*" for i in ids) and k not in restricted}


client = Client(cfg["base_url"])
check(set(client.services) >= {"dataselect", "station"}, "services found: %s" % sorted(client.services))

# Waveforms across midnight with the overlap, across the gap, of both stations.
windows = [("KTV", "SHZ", "2026-03-01T23:59:50", "2026-03-02T00:00:20"),
           ("KTV", "SHZ,BHZ", "2026-03-02T00:00:40", "2026-03-02T00:02:10"),
           ("*", "*", "2026-03-01T00:00:00", "2026-03-03T00:00:00")]
for sta, cha, a, b in windows:
    st = client.get_waveforms("XX", sta, "*", cha, T(a), T(b), quality="D", minimumlength=0.0,
                              longestonly=False)
    ids = ["." + c for c in cha.split(",")] if cha != "*" else ["*"]
    exp = want(ids, T(a), T(b))
    if sta != "*":
        exp = {k: v for k, v in exp.items() if ".%s." % sta in k}
    check(samples(st) == exp, "get_waveforms %s %s %s %s" % (sta, cha, a, b))

bulk = [("XX", "KTV", "00", "SHZ", T("2026-03-01T23:59:50"), T("2026-03-02T00:00:20")),
        ("XX", "KTV", "00", "BHZ", T("2026-03-02T00:00:40"), T("2026-03-02T00:02:10"))]
st = client.get_waveforms_bulk(bulk)
exp = want([".SHZ"], bulk[0][4], bulk[0][5])
exp = {k: v for k, v in exp.items() if ".KTV." in k}
exp["XX.KTV.00.BHZ"] = want([".BHZ"], bulk[1][4], bulk[1][5])["XX.KTV.00.BHZ"]
check(samples(st) == exp, "get_waveforms_bulk")

# Stations at each level, in XML and text, against the campaign's StationXML.
campaign = read_inventory(cfg["stationxml"])


def epochs(inv, level):
    out = set()
    for n in inv:
        if level == "network":
            out.add((n.code,))
        for s in n:
            if level == "station":
                out.add((n.code, s.code, str(s.start_date), str(s.end_date)))
            for c in s:
                if level in ("channel", "response") and "%s.%s.%s.%s" % (n.code, s.code, c.location_code, c.code) \
                        not in restricted:
                    out.add((n.code, s.code, c.location_code, c.code, str(c.start_date), str(c.end_date),
                             c.response is not None and len(c.response.response_stages) > 0))
    return out


for level in ("network", "station", "channel", "response"):
    for fmt in ("xml", "text") if level != "response" else ("xml",):
        inv = client.get_stations(level=level, format=fmt)
        got = epochs(inv, level)
        exp = epochs(campaign, level)
        if level == "channel":  # no responses at this level
            exp = {e[:6] for e in exp}
            got = {e[:6] for e in got}
        check(got == exp, "get_stations level=%s format=%s: %s" % (level, fmt, sorted(got ^ exp)))
        if level in ("channel", "response"):
            check(all(len(s.channels) > 0 for n in inv for s in n), "channels at level %s" % level)

inv = client.get_stations(minlatitude=46.0, maxlatitude=47.0, minlongitude=8.0, maxlongitude=10.0)
check([s.code for n in inv for s in n] == ["LOM"], "box selects LOM")
inv = client.get_stations(latitude=45.5, longitude=7.25, maxradius=0.5)
check([s.code for n in inv for s in n] == ["KTV"], "circle selects KTV")
inv = client.get_stations(latitude=45.5, longitude=7.25, minradius=0.5, maxradius=3)
check([s.code for n in inv for s in n] == ["LOM"], "ring selects LOM")

# Errors as ObsPy's exceptions.
for call, exc, what in [
    (lambda: client.get_waveforms("XX", "NONE", "*", "*", T("2026-03-02"), T("2026-03-03")), FDSNNoDataException,
     "no data"),
    (lambda: client.get_stations(network="YY"), FDSNNoDataException, "no stations"),
    (lambda: client.get_waveforms("XX", "K!V", "*", "*", T("2026-03-02"), T("2026-03-03")),
     FDSNBadRequestException, "bad code"),
    (lambda: client.get_stations(minlatitude=95), FDSNBadRequestException, "bad latitude"),
    (lambda: Client(cfg["small_url"]).get_waveforms("XX", "*", "*", "*", T("2026-03-01"), T("2026-03-03")),
     FDSNRequestTooLargeException, "too large"),
    (lambda: Client(cfg["base_url"], user=cfg["user"], password="wrong").get_waveforms(
        "XX", "KTV", "*", "SHZ", T("2026-03-02"), T("2026-03-03")), FDSNUnauthorizedException, "wrong password"),
]:
    try:
        call()
        check(False, "%s: no exception" % what)
    except exc:
        check(True, what)
    except Exception as e:  # noqa: BLE001 - the wrong exception is a failed check
        check(False, "%s: %s %s" % (what, type(e).__name__, e))

# The authenticated user gets the restricted channel; others never do.
auth = Client(cfg["base_url"], user=cfg["user"], password=cfg["password"])
st = auth.get_waveforms("XX", "LOM", "*", "*", T("2026-03-01"), T("2026-03-03"))
full = samples(sds)
check(samples(st) == {k: v for k, v in full.items() if ".LOM." in k}, "authenticated dataselect holds LOM's channels")
st = client.get_waveforms("XX", "LOM", "*", "*", T("2026-03-01"), T("2026-03-03"))
check(not (set(samples(st)) & restricted), "restricted channel absent without credentials")

# Availability: JSON valid against the FDSN schema; format=request posted
# back to dataselect gives the same samples.
with open(cfg["schema"]) as f:
    schema = json.load(f)
for resource in ("query", "extent"):
    body = urllib.request.urlopen(cfg["base_url"] + "/fdsnws/availability/1/%s?format=json" % resource).read()
    doc = json.loads(body)
    try:
        jsonschema.validate(doc, schema)
        check(True, "availability %s json" % resource)
    except jsonschema.ValidationError as e:
        check(False, "availability %s json: %s" % (resource, e.message))
    names = {"%s.%s.%s.%s" % (d["network"], d["station"], d["location"], d["channel"]) for d in doc["datasources"]}
    check(not (names & restricted), "availability %s shows no restricted channel" % resource)
request = urllib.request.urlopen(cfg["base_url"] + "/fdsnws/availability/1/query?format=request&sta=KTV"
                                 "&start=2026-03-01T23:59:50&end=2026-03-02T00:02:10").read()
posted = urllib.request.urlopen(urllib.request.Request(cfg["base_url"] + "/fdsnws/dataselect/1/query",
                                                       data=request)).read()
exp = {k: v for k, v in want(["*"], T("2026-03-01T23:59:50"), T("2026-03-02T00:02:10")).items() if ".KTV." in k}
check(samples(read(io.BytesIO(posted))) == exp, "format=request posted back to dataselect")
# Per channel: the overlapping recordings and the one after the gap.
check(len(request.decode().splitlines()) == 12, "request lines: %r" % request)

print("%d checks, %d wrong" % (checks, len(wrong)))
