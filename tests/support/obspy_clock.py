"""Reads miniSEED day files with ObsPy and prints, as JSON, per file its
traces (id, start, quality code), what get_flags() counts, and every
record's header timing (start, time correction, flags, timing quality).
With --inventory FILE first, prints instead the comments of every channel
of that StationXML document."""
import json
import sys

from obspy import read, read_inventory
from obspy.io.mseed.util import get_flags, get_record_information

if sys.argv[1] == "--inventory":
    inv = read_inventory(sys.argv[2], format="STATIONXML")
    print(json.dumps({f"{n.code}.{s.code}.{c.location_code}.{c.code}": [
        {"value": k.value, "begin": k.begin_effective_time.timestamp, "end": k.end_effective_time.timestamp}
        for k in c.comments] for n in inv for s in n for c in s}))
    sys.exit(0)

out = {}
for path in sys.argv[1:]:
    st = read(path, details=True)
    flags = get_flags(path)
    records = []
    offset = 0
    while True:
        info = get_record_information(path, offset)
        records.append({
            "start": info["starttime"].timestamp,
            "end": info["endtime"].timestamp,
            "correction": info.get("time_correction", 0),
            "activity": info.get("activity_flags", 0),
            "io": info.get("io_and_clock_flags", 0),
            "dq": info.get("data_quality_flags", 0),
            "timing_quality": info.get("timing_quality", -1),
        })
        offset += info["record_length"]
        if offset >= info["filesize"]:
            break
    out[path] = {
        "traces": [{"id": tr.id, "start": tr.stats.starttime.timestamp, "quality": tr.stats.mseed.dataquality}
                   for tr in st],
        "records": records,
        "flags": {
            "records": flags["record_count"],
            "applied": flags["activity_flags_counts"]["time_correction_applied"],
            "locked": flags["io_and_clock_flags_counts"]["clock_locked"],
            "suspect": flags["data_quality_flags_counts"]["suspect_time_tag"],
            "timing_correction": flags["timing_correction"],
        },
    }
print(json.dumps(out))
