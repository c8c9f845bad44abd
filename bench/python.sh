#!/usr/bin/env bash
# The Python package against ObsPy's own readers, side by side in one run:
#   - keldro.read of a 512 MiB recording against obspy.read of the CSS
#     files keldro wrote from it (converted beforehand, read once so that
#     they are in the page cache): at most 1.0x;
#   - keldro.Client.get_waveforms of one channel-day against ObsPy's SDS
#     client on the export-sds archive of the same campaign: at most 1.0x.
# Medians of ROUNDS rounds (default 5) after a warm-up, the two readers of
# each pair in turn within a round. Exits with 1 when a target is missed.
#
# Usage: bench/python.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: SIZE_MIB (the recording, default 512), ROUNDS, KELDRO_OBSPY
# (a PYTHONPATH holding ObsPy; else ../shared/obspy/setup.sh builds it).
set -euo pipefail

size=${SIZE_MIB:-512}
rounds=${ROUNDS:-5}
. "$(dirname "$0")/lib.sh" "${1:-}" keldro keldro-batch ruvagen keldro_python

obspy=$(/usr/bin/python3 -c "
import sys; sys.path.insert(0, '$root/tests/support')
from obspy_path import obspy_path
path, why = obspy_path('$root')
print(path) if path else sys.exit('bench/python.sh: ' + why)")

# The recording and its CSS files.
rec=py-bench-$size.rvd
[ -s "$rec" ] || "$build/ruvagen" "$rec" --preset bench --size-mib "$size"
if [ ! -s py-css/.complete ]; then
  rm -rf py-css && mkdir py-css
  "$build/keldro" "$rec" py-css </dev/null >/dev/null
  touch py-css/.complete
fi

# The campaign: one station, 24 hourly recordings of a day (four channels
# at 100 Hz), converted and exported into SDS.
if [ ! -s py-camp/.complete ]; then
  rm -rf py-camp py-out py-sds && mkdir py-camp
  for h in $(seq 0 23); do
    "$build/ruvagen" "py-camp/h$h.rvd" --preset sample --station BEN --blocks 1800 \
      --start "2026-03-01T$(printf %02d "$h"):00:00"
  done
  "$build/keldro-batch" convert py-camp --out py-out -q --network XX >/dev/null
  "$build/keldro-batch" export-sds py-out py-sds --network XX >/dev/null
  touch py-camp/.complete
fi

PYTHONPATH="$build/python:$obspy" /usr/bin/python3 - "$rec" "py-css/${rec%.rvd}.wfdisk" py-out py-sds "$rounds" <<'EOF'
import statistics
import sys
import time
import warnings

import numpy as np
import obspy
from obspy.clients.filesystem.sds import Client as SdsClient

import keldro

# ObsPy's CSS reader says so of the null calib of keldro's lines.
warnings.filterwarnings("ignore", "Calibration factor set to 0.0")
rec, wfdisc, out, sds, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])


def timed(f):
    t0 = time.perf_counter()
    got = f()
    return time.perf_counter() - t0, got


def race(name, mine, theirs, check):
    a, b = [], []
    for r in range(rounds + 1):  # round 0 warms up
        ta, x = timed(mine)
        tb, y = timed(theirs)
        check(x, y)
        del x, y
        if r:
            a.append(ta)
            b.append(tb)
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name}: keldro {ma:.3f} s, ObsPy {mb:.3f} s, {ma / mb:.2f}x (target at most 1.0x)")
    return ma <= mb


def same_samples(offset):
    def check(x, y):
        assert [t.id for t in x] == [t.id for t in y]
        for a, b in zip(x, y):
            assert a.stats.npts == b.stats.npts and np.array_equal(a.data, b.data - offset), a.id
    return check


obspy.read(wfdisc, format="CSS")  # the CSS files into the page cache
ok = race(f"read of {rec}", lambda: keldro.read(rec),
          lambda: obspy.read(wfdisc, format="CSS"), same_samples(32767))

day = (obspy.UTCDateTime("2026-03-01"), obspy.UTCDateTime("2026-03-02"))
mine, theirs = keldro.Client(out, network="XX"), SdsClient(sds)
ok &= race("get_waveforms of a channel-day", lambda: mine.get_waveforms("XX", "BEN", "", "SHZ", *day),
           lambda: theirs.get_waveforms("XX", "BEN", "", "SHZ", *day), same_samples(0))
sys.exit(0 if ok else 1)
EOF
