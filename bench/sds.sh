#!/usr/bin/env bash
# Times export-sds of a campaign of N recordings (default 2,000) of 4
# channels under the usual limit of 1,024 open files, with its peak memory
# and the most files it held open at once (sampled from /proc/PID/fd).
#
# Usage: bench/sds.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: N (recordings, default 2000), BLOCKS (2-second blocks per
# recording, default 5).
# Needs /usr/bin/time (Debian package time; bench/lib.sh installs it through
# scripts/deps, or: apt-get install time).
set -euo pipefail

n=${N:-2000}
blocks=${BLOCKS:-5}
. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
if [ ! -x /usr/bin/time ]; then
  echo "bench/sds.sh needs /usr/bin/time: apt-get install time" >&2
  exit 1
fi

stored=${STORED:-0}
camp=sds-campaign-$n-$blocks
out=sds-out-$n-$blocks
from=""
if [ "$stored" = 1 ]; then
  out=$out-stored
  from=", samples from REC.mseed"
fi
# The recordings: stations S0..S9 in turn, one a minute from 2026-03-01.
if [ ! -s "$camp/.complete" ]; then
  rm -rf "$camp" "$out"
  mkdir -p "$camp"
  for i in $(seq 0 $((n - 1))); do
    start=$(date -u -d "2026-03-01 00:00:00 $((i * 60)) seconds" +%Y-%m-%dT%H:%M:%S)
    "$build/ruvagen" "$camp/r$i.rvd" --preset sample --station "S$((i % 10))" --blocks "$blocks" --start "$start"
  done
  touch "$camp/.complete"
fi
if [ ! -s "$out/keldro.sqlite" ]; then
  if [ "$stored" = 1 ]; then
    "$build/keldro-batch" convert "$camp" --out "$out" --progress lines --format both --network XX >/dev/null
    find "$out" -name 'r*.*' ! -name '*.wfdisk' ! -name '*.mseed' -type f -delete
  else
    "$build/keldro-batch" convert "$camp" --out "$out" --progress lines >/dev/null
  fi
fi

rm -rf sds
sync
# Under `ulimit -n 1024`, with the open files of the export counted while it
# runs (every 10 ms).
(
  ulimit -n 1024
  exec /usr/bin/time -v -o time.txt "$build/keldro-batch" export-sds "$out" sds --network XX >export.txt 2>export.err
) &
pid=$!
t0=$EPOCHREALTIME
peak_fd=0
while kill -0 "$pid" 2>/dev/null; do
  # The child of /usr/bin/time is keldro-batch.
  for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    k=$( (ls /proc/"$c"/fd 2>/dev/null || true) | wc -l)
    [ "$k" -gt "$peak_fd" ] && peak_fd=$k
  done
  sleep 0.01
done
status=0
wait "$pid" || status=$?
t1=$EPOCHREALTIME
rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
days=$(find sds -type f | wc -l)
echo "campaign:        $n recordings of 4 channels ($((n * 4)) sample files), $blocks blocks of 2 s each$from"
echo "export-sds:      status $status, $(tail -1 export.txt)"
[ -s export.err ] && { echo "standard error:"; head -5 export.err; }
python3 -c "print(f'wall time:       {$t1 - $t0:.2f} s')"
python3 -c "print(f'peak RSS:        {$rss / 1024:.1f} MiB')"
echo "open files:      at most $peak_fd at once (limit 1024)"
echo "day files:       $days"
exit "$status"
