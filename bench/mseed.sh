#!/usr/bin/env bash
# Times the miniSEED writing of a 512 MiB recording's converted output
# (keldro-mseed over the wfdisc keldro wrote, i4) against keldro's CSS
# conversion of the same recording, one run each, with peak memory.
#
# Usage: bench/mseed.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: SIZE (MiB, default 512).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
size=${SIZE:-512}
work=$root/bench/work

"$root/scripts/deps" time
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target keldro ruvagen keldro-mseed >/dev/null

mkdir -p "$work"
cd "$work"
# The bench preset's channel names (CH00..) are too long for SEED channel
# codes; these are C00..C15.
rec=mseed$size.rvd
names=()
for c in $(seq 0 15); do names+=(--name "$c=C$(printf %02d "$c")"); done
[ -s "$rec" ] || "$build/ruvagen" "$rec" --preset bench --size-mib "$size" "${names[@]}"

# One timed command: wall seconds and peak RSS (MiB).
timed() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -v -o time.txt "$@" </dev/null >/dev/null
  local t1=$EPOCHREALTIME
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  python3 -c "print(f'{$t1 - $t0:.3f} {$rss / 1024:.1f}')"
}

rm -rf css mseed
mkdir css mseed
sync
read -r css_s css_mb < <(timed "$build/keldro" "$rec" css /t:i4)
sync
read -r ms_s ms_mb < <(timed "$build/keldro-mseed" "css/mseed$size.wfdisk" --network XX --out mseed)
sync
in_bytes=$(stat -c %s "$rec")
css_bytes=$(du -cb css/* | tail -1 | cut -f1)
ms_bytes=$(stat -c %s "mseed/mseed$size.mseed")
echo "recording:        $rec, $in_bytes bytes"
echo "CSS conversion:   ${css_s} s, peak ${css_mb} MiB, $css_bytes bytes written"
echo "miniSEED writing: ${ms_s} s, peak ${ms_mb} MiB, $ms_bytes bytes written"
python3 -c "print(f'ratio miniSEED / CSS: {$ms_s / $css_s:.2f}x')"
