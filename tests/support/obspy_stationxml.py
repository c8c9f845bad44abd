"""Reads a campaign's StationXML and miniSEED with ObsPy and prints, per
trace, what the station table should have given: the sensor's elevation and
depth, and the counts per metre that remove_sensitivity divides by."""
import sys

import numpy as np
from obspy import read, read_inventory

inv = read_inventory(sys.argv[1], format="STATIONXML")
for path in sys.argv[2:]:
    st = read(path, format="MSEED")
    st.attach_response(inv)
    for tr in sorted(st, key=lambda t: t.id):
        raw = tr.data.astype(np.float64)
        c = inv.get_coordinates(tr.id, tr.stats.starttime)
        attached = tr.stats.response.instrument_sensitivity.value
        tr.remove_sensitivity()
        nz = raw != 0
        ratio = raw[nz] / tr.data[nz]
        same = bool(np.allclose(ratio, ratio[0], rtol=1e-12, atol=0))
        print(f"{tr.id} elevation {c['elevation']:g} depth {c['local_depth']:g} "
              f"attached {attached:.9g} removed {ratio[0]:.9g} every sample {'yes' if same else 'no'}")
