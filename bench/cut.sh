#!/usr/bin/env bash
# Benchmark of keldro-batch cut: EVENTS (1000) events, each a window of
# BEFORE + AFTER (300 + 300) seconds of every station and channel, written as
# SAC, over the campaign of bench/campaign.sh part A (COUNT 10000 hourly
# recordings of CHANNELS 3 channels at RATE 4 Hz in STATIONS 20 station
# folders of VISITS 5 visits; made here when missing, in the same place, and
# converted into bench/work/campaign/out-cut, with a station table of its
# stations applied).
# Target: at most 2 times the wall time of reading the same bytes (the
# windows' samples, each piece from its offset in its sample file) with dd,
# CPUS (the number of CPUs) dd processes at once, the cut with -j CPUS; both
# with the sample files in the page cache. Also its peak memory.
# Prints the figures and whether the target is met; exits with 0 unless it
# cannot run.
#
# Usage: bench/cut.sh [BUILD_DIR]   (default build-bench, RelWithDebInfo)
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
campaign_layout
events=${EVENTS:-1000}
before=${BEFORE:-300}
after=${AFTER:-300}
batch=$build/keldro-batch
mkdir -p campaign
cd campaign

generate "$large" "$count" hour --preset sample --group "$rate:$chans" --stream "$chans" --rec-len 60 --blocks 60
out=$PWD/out-cut
if [ ! -f "$out/.done" ]; then
  rm -rf "$out"
  echo "Converting $large into $out"
  "$batch" convert "$large" --out "$out" -j "$cpus" --progress lines -q >/dev/null
  touch "$out/.done"
fi
# A station table for the campaign's stations and channels, every station
# 1 km further north; applied to the campaign (so SAC headers carry
# positions) unless it already is.
python3 - "$out" >cut-stations.csv <<'EOF'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}/keldro.sqlite?mode=ro", uri=True)
print("net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip")
for k, (sta, chan) in enumerate(db.execute("SELECT DISTINCT sta, chan FROM wfdisc ORDER BY sta, chan")):
    n = int(sta[2:]) if sta[2:].isdigit() else k
    print(f"XX,{sta},00,{chan},2026-01-01,,{45 + n * 0.009:.3f},7.25,300,0,{90 if chan.endswith('E') else 0},"
          f"{0 if chan.endswith('Z') else 90},0.5,1,L4C,-")
EOF
cmp -s cut-stations.csv "$out/.stations.csv" || {
  "$batch" index "$out" --stations cut-stations.csv >/dev/null
  cp cut-stations.csv "$out/.stations.csv"
}

# The events: origin times spread over the hours every station covers (the
# first 100 hours of each visit's month), away from the edges.
python3 - "$events" "$visits" "$((count / (stations * visits)))" >events.csv <<'EOF'
import calendar, random, sys
n, visits, hours = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(21)
print("id,time,lat,lon,depth,mag")
for k in range(n):
    month = 3 + k % visits
    t = calendar.timegm((2026, month, 1, 0, 0, 0)) + rnd.uniform(600, hours * 3600 - 600)
    print(f"ev{k:04d},{t:.3f},{rnd.uniform(40, 50):.3f},{rnd.uniform(0, 15):.3f},{rnd.uniform(0, 30):.1f},"
          f"{rnd.uniform(2, 6):.1f}")
EOF

# The byte ranges of the windows, as the cut reads them: per event, station
# and channel, the pieces of the sample files it takes.
python3 - "$out" "$before" "$after" >ranges.txt <<'EOF'
import csv, math, sqlite3, sys
root, before, after = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
db = sqlite3.connect(f"file:{root}/keldro.sqlite?mode=ro", uri=True)
lines = db.execute("SELECT r.outdir || '/' || w.dfile, w.time, w.nsamp, w.smprate, w.foff, w.datatype"
                   " FROM wfdisc w JOIN recordings r ON r.id = w.recording WHERE r.status = 'done'").fetchall()
size = {"i2": 2, "s2": 2, "i4": 4, "s4": 4, "f4": 4, "t4": 4, "f8": 8, "t8": 8}
for ev in csv.DictReader(open("events.csv")):
    t0, t1 = float(ev["time"]) - before, float(ev["time"]) + after
    for path, time, nsamp, rate, foff, dt in lines:
        a = max(0, math.ceil((t0 - time) * rate - 1e-6))
        b = min(nsamp, math.ceil((t1 - time) * rate - 1e-6))
        if a < b:
            print(f"{root}/{path} {foff + a * size[dt]} {(b - a) * size[dt]}")
EOF
pieces=$(wc -l <ranges.txt)
bytes=$(awk '{s += $3} END {print s}' ranges.txt)
echo "$events events, $pieces pieces of sample files, $bytes bytes"

# The sample files in the page cache for both.
find "$out" -type f ! -name '*.sqlite*' -print0 | xargs -0 cat >/dev/null

read -r dd_s _ < <(timed sh -c "xargs -P $cpus -n 3 sh -c 'exec dd if=\"\$0\" of=/dev/null iflag=skip_bytes,count_bytes skip=\$1 count=\$2 bs=1M status=none' <ranges.txt")
# The same bytes read by one process, without a process per piece.
read -r pread_s _ < <(timed python3 -c "
import os
fds = {}
for line in open('ranges.txt'):
    path, at, n = line.split()
    fd = fds.get(path)
    if fd is None:
        fd = fds[path] = os.open(path, os.O_RDONLY)
    os.pread(fd, int(n), int(at))
    if len(fds) > 512:
        for f in fds.values():
            os.close(f)
        fds.clear()
")
rm -rf cut-ev
sync
read -r cut_s cut_mb < <(timed "$batch" cut "$out" --events events.csv --before "$before" --after "$after" \
  --format sac -j "$cpus" --out cut-ev --report cut-report.json)
files=$(find cut-ev -name '*.sac' | wc -l)
written=$(python3 -c "import json; print(json.load(open('cut-report.json'))['summary']['written'])")
ratio=$(python3 -c "print(f'{$cut_s / $dd_s:.2f}')")
met=$(python3 -c "print('yes' if $cut_s <= 2 * $dd_s else 'no')")
printf '%-44s %9s %9s\n' "" "seconds" "peak MiB"
printf '%-44s %9s %9s\n' "dd of the same $pieces pieces ($cpus at once)" "$dd_s" ""
printf '%-44s %9s %9s\n' "os.pread of the same pieces (one process)" "$pread_s" ""
printf '%-44s %9s %9s\n' "cut, SAC, -j $cpus ($written events, $files files)" "$cut_s" "$cut_mb"
echo "cut / dd: $ratio (target at most 2: $met)"
rm -rf cut-ev
