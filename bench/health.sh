#!/usr/bin/env bash
# What the campaign's health checks cost a first convert: the time-stamp
# check of every block header and the quality figures of every channel,
# both taken from the bytes the conversion reads.
#
# keldro-batch is built twice from this checkout: as it is, and as a
# baseline whose conversions hand their bytes to the checksum alone (the
# two calls that feed the headers' check and the quality meters are taken
# out of a copy of the source). Both convert the same campaigns into an
# emptied, synced OUTROOT, in turn (baseline, checked, baseline, ...), RUNS
# (5) times after one warm-up pair; the table shows the medians of wall time
# and of the per-pair ratio, and the user and system seconds:
#   A. the campaign of bench/campaign.sh part A (COUNT (10000) hourly
#      recordings of CHANNELS (3) channels at RATE (4) Hz; the same knobs,
#      the same recordings in bench/work/campaign/);
#   L. LONG (24) recordings of 6 hours, 3 channels at 100 Hz (about
#      12 MiB each): the cost per sample, where few files are opened.
# Target: the checked build takes at most 1.05 times the baseline's wall
# time on A. The script exits with 1 when it is missed.
#
# Usage: bench/health.sh [BUILD_DIR]   (default build-bench, RelWithDebInfo)
# Environment: CPUS (also -j), RUNS, PARTS ("A L"), the counts above.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
campaign_layout
runs=${RUNS:-5}
long=${LONG:-24}
parts=${PARTS:-A L}
mkdir -p campaign health
cd campaign

# The baseline: the same source without the two calls.
base_src=$work/health/src base_build=$work/health/build
rm -rf "$base_src"
mkdir -p "$base_src"
git -C "$root" ls-files -z --cached --others --exclude-standard | (cd "$root" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$base_src"
staging=$base_src/src/campaign/convert/staging.cpp
take='        along.take(off, p, n);'
measure='    why = along.quality(out.lines, res.wfdisc_path, out.quality);'
for line in "$take" "$measure"; do
  [ "$(grep -cxF -- "$line" "$staging")" = 1 ] || { echo "bench/health.sh: not found once in staging.cpp: $line" >&2; exit 2; }
done
grep -vxF -e "$take" -e "$measure" "$staging" >"$staging.new"
mv "$staging.new" "$staging"
cmake -S "$base_src" -B "$base_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$base_build" -j"$(nproc)" --target keldro-batch >/dev/null

# One conversion of $2 by the keldro-batch of $1: "wall user sys".
convert_once() {
  local out=$PWD/out-health
  rm -rf "$out"
  sync
  /usr/bin/time -f '%e %U %S' -o time.txt "$1/keldro-batch" convert "$2" --out "$out" -j "$cpus" -q \
    </dev/null >/dev/null 2>convert.err || { echo "keldro-batch of $1 failed on $2:" >&2; cat convert.err >&2; exit 2; }
  cat time.txt
}

median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }

# Times both builds on the campaign $2 (named $1 in the table); sets ratio.
compare() {
  local name=$1 dir=$2 i bw bu bs cw cu cs
  local -a base_w=() base_u=() base_s=() chk_w=() chk_u=() chk_s=() ratios=()
  convert_once "$base_build" "$dir" >/dev/null
  convert_once "$build" "$dir" >/dev/null
  for ((i = 0; i < runs; i++)); do
    read -r bw bu bs < <(convert_once "$base_build" "$dir")
    read -r cw cu cs < <(convert_once "$build" "$dir")
    base_w+=("$bw") base_u+=("$bu") base_s+=("$bs") chk_w+=("$cw") chk_u+=("$cu") chk_s+=("$cs")
    ratios+=("$(python3 -c "print($cw / $bw)")")
  done
  ratio=$(median "${ratios[@]}")
  printf '%-44s %8s %8s %8s %8s %8s %8s %7s\n' "$name" "$(median "${base_w[@]}")" "$(median "${chk_w[@]}")" \
    "$(median "${base_u[@]}")" "$(median "${chk_u[@]}")" "$(median "${base_s[@]}")" "$(median "${chk_s[@]}")" "$ratio"
}

header() {
  printf '%-44s %8s %8s %8s %8s %8s %8s %7s\n' "campaign (-j $cpus, medians of $runs)" "base s" "checked" \
    "base usr" "chk usr" "base sys" "chk sys" "ratio"
}

status=0
if [[ " $parts " == *" A "* ]]; then
  generate "$large" "$count" hour --preset sample --group "$rate:$chans" --stream "$chans" --rec-len 60 --blocks 60
  header
  compare "A: $count recordings, $(du -sh "$large" | cut -f1)" "$PWD/$large"
  if python3 -c "import sys; sys.exit(0 if $ratio <= 1.05 else 1)"; then
    echo "target met: checked/base $ratio <= 1.05"
  else
    echo "target missed: checked/base $ratio > 1.05"
    status=1
  fi
fi
if [[ " $parts " == *" L "* ]]; then
  dir=long-$long-$stations
  generate "$dir" "$long" hour --preset sample --group "100:0,1,2" --stream 0,1,2 --rec-len 60 \
    --blocks 360
  header
  compare "L: $long recordings of 6 h, $(du -sh "$dir" | cut -f1)" "$PWD/$dir"
fi
rm -rf out-health
exit $status
