#!/usr/bin/env bash
# Times keldro converting a 64 MiB and a 512 MiB recording (16 channels at
# 250 Hz in 2-second blocks) to i4, i2 and f8, against a plain copy of as many
# bytes into the same folder, and measures keldro's peak resident memory.
#
# Usage: bench/run.sh [BUILD_DIR]
#   BUILD_DIR  where keldro and ruvagen are built (default: build-bench),
#              configured RelWithDebInfo
# Environment: RUNS (timed runs per command, default 5), SIZES (MiB, default
# "64 512"), TYPES (default "i4 i2 f8"), CPUS (a taskset CPU list such as
# "0,1": every timed command, keldro and the copies alike, runs on those
# CPUs only; default: the whole machine).
#
# The recordings are kept in bench/work/ (delete them to make new ones).
# keldro syncs its output files to the disk before it reports success, so
# each comparison is made twice, like for like: keldro against a copy
# followed by a sync of the copied file, and keldro run under eatmydata
# (Debian's LD_PRELOAD library that turns fsync and sync_file_range into
# no-ops, so its bytes stay in the page cache) against the plain copy.
#
# Every run starts from an empty output folder (keldro appends), with the
# removal synced so that no run pays for the one before it. After one
# warm-up round, each round runs the four commands for every size and type,
# so that a change in the load of a shared disk affects them all alike,
# both sizes included. Times are wall-clock,
# peak memory is the "Maximum resident set size" of /usr/bin/time -v.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
runs=${RUNS:-5}
sizes=${SIZES:-64 512}
types=${TYPES:-i4 i2 f8}
cpus=${CPUS:-}
work=$root/bench/work
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

"$root/scripts/deps" time python3 eatmydata
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target keldro ruvagen >/dev/null
keldro=$build/keldro
ruvagen=$build/ruvagen

mkdir -p "$work"
cd "$work"
results=$work/results.txt
: >"$results"

for size in $sizes; do
  rec=rec$size.rvd
  if [ ! -s "$rec" ]; then
    echo "Writing $rec ($size MiB) with $ruvagen"
    "$ruvagen" "$rec" --preset bench --size-mib "$size"
  fi
done

empty_out() {
  rm -rf out
  mkdir out
  sync
}

# One timed run: its start and end time and peak RSS (KiB) appended to the
# results.
timed() {
  local label=$1
  shift
  empty_out
  local t0=$EPOCHREALTIME
  /usr/bin/time -v -o time.txt "${pin[@]}" "$@" </dev/null >/dev/null
  local t1=$EPOCHREALTIME
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  echo "$label $t0 $t1 $rss" >>"$results"
}

# Round 0 is the warm-up. Every round times every size and type, so that the
# two sizes, compared for linearity, are measured in the same minutes too.
for run in $(seq 0 "$runs"); do
  echo "== round $run of $runs"
  for size in $sizes; do
    rec=rec$size.rvd
    for type in $types; do
      # A copy that reads and writes as many bytes as the conversion: the
      # output has 1, 2 or 4 times the bytes of the samples read.
      case $type in
        i2) times=1 ;;
        i4|f4) times=2 ;;
        f8) times=4 ;;
        *) echo "unknown type $type" >&2; exit 1 ;;
      esac
      cats=$(printf "$rec %.0s" $(seq "$times"))
      tag=$size/$type/$run
      timed "$tag/keldro" "$keldro" "$rec" out "/t:$type"
      # The conversion must have produced every sample file in full: the
      # bench recording's blocks are 256 + 16 x 1000 bytes, 500 samples per
      # channel and block.
      want=$(( ($(stat -c %s "$rec") - 4608) / 16256 * 500 * times * 2 ))
      got=$(stat -c %s "out/rec$size.CH15")
      [ "$got" -eq "$want" ] || { echo "rec$size.CH15 holds $got bytes, not $want" >&2; exit 1; }
      timed "$tag/keldro-nosync" eatmydata "$keldro" "$rec" out "/t:$type"
      timed "$tag/copy" sh -c "cat $cats>out/copy"
      timed "$tag/copy+sync" sh -c "cat $cats>out/copy && sync out/copy"
    done
  done
done
rm -rf out time.txt

python3 - "$results" "$sizes" "$types" <<'EOF'
import collections, statistics, sys
path, sizes, types = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
times = collections.defaultdict(list)
rss = collections.defaultdict(list)
for line in open(path):
    tag, t0, t1, kib = line.split()
    secs = float(t1) - float(t0)
    size, t, run, name = tag.split("/")
    if run == "0":
        continue  # warm-up
    times[size, t, name].append(secs)
    rss[size, t, name].append(int(kib))

def med(size, t, name):
    return statistics.median(times[size, t, name])

def rss_mib(size, t):
    return max(rss[size, t, "keldro"]) / 1024

ok = True
print()
print(f"{'MiB':>4} {'type':>4} {'keldro s':>9} {'copy+sync s':>12} {'ratio':>6} {'no-sync s':>10} {'copy s':>8} {'ratio':>6} {'peak RSS MiB':>13}")
for size in sizes:
    for t in types:
        k, cs, kn, c = (med(size, t, n) for n in ("keldro", "copy+sync", "keldro-nosync", "copy"))
        good = k / cs <= 1.0 and kn / c <= 1.0
        ok &= good
        print(f"{size:>4} {t:>4} {k:9.3f} {cs:12.3f} {k / cs:6.2f} {kn:10.3f} {c:8.3f} {kn / c:6.2f} {rss_mib(size, t):13.1f}"
              + ("" if good else "  (missed)"))
print("medians of", len(times[sizes[0], types[0], "keldro"]), "runs; target: both ratios at most 1.0")
print("(keldro against copy+sync; keldro under eatmydata, 'no-sync', against the plain copy)")

if len(sizes) >= 2:
    small, large = sizes[0], sizes[-1]
    expect = int(large) / int(small)
    print()
    print(f"time {large} MiB / {small} MiB (target {expect:.0f} within 20 %):")
    for t in types:
        r = med(large, t, "keldro") / med(small, t, "keldro")
        rc = med(large, t, "copy+sync") / med(small, t, "copy+sync")
        good = abs(r / expect - 1) <= 0.2
        ok &= good
        rn = med(large, t, "keldro-nosync") / med(small, t, "keldro-nosync")
        print(f"  {t}: keldro {r:.2f}{'' if good else '  (missed)'}, copy+sync {rc:.2f}, "
              f"keldro no-sync {rn:.2f}")
    # Split each time into a fixed part and a part per MiB (the line through
    # both sizes): a large fixed part, not a growing cost per byte, is what
    # keeps a ratio below the target.
    print("fixed part + part per MiB (from both sizes):")
    for t in types:
        row = []
        for name in ("keldro", "copy+sync", "keldro-nosync", "copy"):
            a, b = med(small, t, name), med(large, t, name)
            per = (b - a) / (int(large) - int(small))
            row.append(f"{name} {a - per * int(small):.3f} s + {per * 1000:.2f} ms")
        print(f"  {t}: " + ", ".join(row))
    print("peak RSS (target under 16 MiB, equal within 1 MiB):")
    for t in types:
        a, b = rss_mib(small, t), rss_mib(large, t)
        good = max(a, b) < 16 and abs(a - b) <= 1
        ok &= good
        print(f"  {t}: {a:.1f} / {b:.1f} MiB{'' if good else '  (missed)'}")
sys.exit(0 if ok else 1)
EOF
