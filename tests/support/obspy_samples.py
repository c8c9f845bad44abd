"""Reads a converted campaign with ObsPy and compares every sample with the
recordings' own values.

    obspy_samples.py EXPECTED.json

EXPECTED.json names the campaign's outputs and holds, per recording, its
start, rate and the recorded samples u of each channel. Checked:
  - obspy.read of each recording's wfdisc file (CSS): the samples as the
    i4 sample files hold them, u;
  - obspy.read of each REC.mseed: the signed counts u - 32767, codes, start;
  - the SDS archive through obspy.clients.filesystem.sds.Client: every
    trace it gives matches a stretch of one recording's signed counts, and
    together they hold every sample; each day file's records in time order.
Prints one line per failed check and a count of checks at the end; exits 1
when any check failed.
"""
import json
import sys

import numpy as np
from obspy import UTCDateTime, read
from obspy.clients.filesystem.sds import Client
from obspy.io.mseed.util import get_record_information

passed = 0
failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAILED: " + what)


def main():
    with open(sys.argv[1]) as f:
        exp = json.load(f)
    net = exp["network"]
    recs = exp["recordings"]
    for rec in recs:
        for chan, u in rec["channels"].items():
            rec["channels"][chan] = np.array(u, dtype=np.int64)

    for rec in recs:
        name = rec["stem"]
        # CSS: the wfdisc file and its i4 sample files hold u; miniSEED the
        # signed counts, with the codes.
        for kind, path, fmt, offset in (("CSS", rec["wfdisc"], "CSS", 0), ("miniSEED", rec["mseed"], "MSEED", 32767)):
            st = read(path, format=fmt)
            check(len(st) == len(rec["channels"]), f"{name}: {kind} has {len(st)} traces")
            for tr in st:
                what = f"{name} {tr.id}: {kind}"
                u = rec["channels"].get(tr.stats.channel)
                check(u is not None, f"{what} channel unknown")
                if u is None:
                    continue
                codes = (tr.stats.network, tr.stats.station, tr.stats.location)
                check(codes == ((net if kind == "miniSEED" else ""), rec["station"], ""), f"{what} codes {codes}")
                check(abs(tr.stats.starttime - UTCDateTime(rec["start"])) < 1e-6, f"{what} start {tr.stats.starttime}")
                check(tr.stats.sampling_rate == rec["rate"], f"{what} rate {tr.stats.sampling_rate}")
                if kind == "miniSEED":
                    check(tr.data.dtype == np.int32, f"{what} samples are {tr.data.dtype}")
                check(np.array_equal(tr.data.astype(np.int64), u - offset), f"{what} samples differ")

    # SDS: unmerged, every trace a stretch of one recording; all samples there.
    client = Client(exp["sds"])
    t0 = UTCDateTime(min(r["start"] for r in recs)) - 10
    t1 = UTCDateTime(max(r["start"] + len(next(iter(r["channels"].values()))) / r["rate"] for r in recs)) + 10
    for sta in sorted({r["station"] for r in recs}):
        mine = [r for r in recs if r["station"] == sta]
        for chan in sorted(mine[0]["channels"]):
            st = client.get_waveforms(net, sta, "", chan, t0, t1, merge=-1)
            covered = {id(r): np.zeros(len(r["channels"][chan]), dtype=bool) for r in mine}
            for tr in st:
                hit = False
                for r in mine:
                    k = int(round((tr.stats.starttime - UTCDateTime(r["start"])) * r["rate"]))
                    c = r["channels"][chan] - 32767
                    if k < 0 or k + tr.stats.npts > len(c):
                        continue
                    if abs(UTCDateTime(r["start"]) + k / r["rate"] - tr.stats.starttime) > 1e-6:
                        continue
                    if np.array_equal(tr.data.astype(np.int64), c[k:k + tr.stats.npts]):
                        covered[id(r)][k:k + tr.stats.npts] = True
                        hit = True
                        break
                check(hit, f"SDS {tr.id} from {tr.stats.starttime}: samples of no recording")
            for r in mine:
                check(covered[id(r)].all(), f"SDS {net}.{sta}..{chan}: samples of {r['stem']} missing")

    # Each day file's records in time order.
    for path in exp["day_files"]:
        starts = []
        with open(path, "rb") as f:
            size = f.seek(0, 2)
            offset = 0
            while offset < size:
                f.seek(offset)  # the record is read from the file's position
                info = get_record_information(f)
                starts.append(info["starttime"])
                offset += info["record_length"]
        check(len(starts) > 0 and all(a <= b for a, b in zip(starts, starts[1:])),
              f"{path}: records not in time order: " + ", ".join(str(s) for s in starts))

    print(f"ObsPy checks: {passed} right, {failed} wrong")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
