"""Reads SAC files with ObsPy and prints, per trace, its id, start, samples,
rate and the SAC header fields of the station, the event and their
geometry."""
import sys

from obspy import read

KEYS = ["stla", "stlo", "stel", "stdp", "cmpaz", "cmpinc", "scale", "evla", "evlo", "evdp", "mag", "o",
        "dist", "az", "baz", "gcarc"]
for path in sys.argv[1:]:
    for tr in read(path, format="SAC"):
        sac = tr.stats.sac
        fields = " ".join(f"{k} {sac[k]:.6g}" for k in KEYS)
        print(f"{tr.id} {tr.stats.starttime} {tr.stats.npts} {tr.stats.sampling_rate:g} {fields} "
              f"kevnm {sac['kevnm'].strip()}")
