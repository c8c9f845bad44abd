#!/usr/bin/env bash
# Benchmark of keldro-batch:
#  1. a campaign of COUNT recordings of SIZE_MIB MiB in FOLDERS folders,
#     converted by keldro-batch -j CPUS against
#     find | xargs -P CPUS keldro into the same mirrored tree (both sync
#     every output file; one run each per round, from emptied and synced
#     folders, after one unmeasured run, ROUNDS rounds with the order of the
#     two swapped every round);
#     target: the median of the rounds' ratios is at most 1.1 (both write at
#     the disk's pace, so single rounds move by 10-20 % with the disk);
#  2. a re-run with nothing to do over SMALL small recordings; target: under
#     2 s, and no recording opened (strace counts the opens of *.rvd files);
#  3. peak resident memory of keldro-batch over its runs; target: at most
#     16 MiB + 16 MiB per worker.
#
# Usage: bench/batch.sh [BUILD_DIR]   (default build-bench, RelWithDebInfo)
# Environment: COUNT (400), SIZE_MIB (8), FOLDERS (20), SMALL (10000),
# CPUS (the number of CPUs), ROUNDS (3), OUT (bench/work/batch: the folder
# the outputs go to, e.g. /dev/shm for a run without the disk). The recordings stay in bench/work/batch/
# (delete it to make new ones). Exits with 1 when a target is missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
count=${COUNT:-400}
size=${SIZE_MIB:-8}
folders=${FOLDERS:-20}
small=${SMALL:-10000}
cpus=${CPUS:-$(nproc)}
rounds=${ROUNDS:-3}
work=$root/bench/work/batch
out=${OUT:-$work}

"$root/scripts/deps" time strace
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target keldro keldro-batch ruvagen >/dev/null
keldro=$build/keldro
batch=$build/keldro-batch
ruvagen=$build/ruvagen
mkdir -p "$work"
cd "$work"

# The large campaign: station and start differ per recording. Each set is
# kept under a name that holds its parameters.
large=large-$count-$size-$folders
smalls=small-$small
if [ ! -f "$large/.done" ]; then
  rm -rf "$large"
  echo "Writing $count recordings of $size MiB into $folders folders"
  for i in $(seq 0 $((count - 1))); do
    f=$((i % folders))
    mkdir -p "$large/f$f"
    "$ruvagen" "$large/f$f/r$i.rvd" --preset bench --size-mib "$size" --station "S$f" \
      --start "2026-03-$(printf %02d $((1 + i / folders % 28)))T$(printf %02d $((i / folders / 28 % 24))):00:00" >/dev/null
  done
  touch "$large/.done"
fi
if [ ! -f "$smalls/.done" ]; then
  rm -rf "$smalls"
  echo "Writing $small small recordings"
  for i in $(seq 0 $((small - 1))); do
    f=$((i % 100))
    mkdir -p "$smalls/f$f"
    "$ruvagen" "$smalls/f$f/r$i.rvd" --preset sample --blocks 1 --station "T$f" >/dev/null
  done
  touch "$smalls/.done"
fi

fresh() {
  rm -rf "$@"
  sync
}

run_xargs() {
  fresh "$out/out-xargs"
  echo "== find | xargs -P $cpus keldro"
  local t0=$EPOCHREALTIME
  (cd "$large" && find . -name '*.rvd' -print0 |
    xargs -0 -P"$cpus" -I{} sh -c 'd=$0/$(dirname "$1"); mkdir -p "$d" && exec "$2" "$1" "$d" </dev/null >/dev/null' \
      "$out/out-xargs" {} "$keldro")
  local t1=$EPOCHREALTIME
  xargs_s=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
  fresh "$out/out-xargs"
}
run_batch() {
  fresh "$out/out-batch"
  echo "== keldro-batch convert -j $cpus"
  local t0=$EPOCHREALTIME
  /usr/bin/time -v -o time.txt "$batch" convert "$large" --out "$out/out-batch" -j "$cpus" --progress lines >batch.txt
  local t1=$EPOCHREALTIME
  batch_s=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
  local kib
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  rss_kib=$((kib > ${rss_kib:-0} ? kib : ${rss_kib:-0}))
  tail -1 batch.txt | grep -q "^Summary: $count converted" || grep "^Summary" batch.txt
  written=$(du -sb "$out/out-batch" | cut -f1)
  fresh "$out/out-batch"
}

# One unmeasured run first: every measured run then follows the removal of
# as much output as it writes itself (on a disk mounted with discard, the
# writes after a large removal are slower), and finds the recordings cached.
echo "(warm-up, not measured)"
run_xargs
times=""
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then run_xargs; run_batch; else run_batch; run_xargs; fi
  times="$times $xargs_s:$batch_s"
done

echo "== re-run over $small small recordings with nothing to do"
fresh out-small
"$batch" convert "$smalls" --out out-small -j "$cpus" >/dev/null
sync
# Once under strace to see which files it opens, once timed.
strace -f -qq -e trace=open,openat -o strace.txt "$batch" convert "$smalls" --out out-small -j "$cpus" >/dev/null
t2=$EPOCHREALTIME
"$batch" convert "$smalls" --out out-small -j "$cpus" >rerun.txt
t3=$EPOCHREALTIME
rerun_s=$(python3 -c "print(f'{$t3 - $t2:.3f}')")
opened=$(grep -c '\.rvd"' strace.txt || true)
grep "^Summary" rerun.txt

python3 - "$times" "$rss_kib" "$cpus" "$rerun_s" "$opened" "$count" "$size" "$small" "$written" <<'PY'
import statistics, sys
times, rss_kib, cpus, rerun_s, opened, count, size, small, written = sys.argv[1:]
rounds = [tuple(map(float, t.split(":"))) for t in times.split()]
rerun_s = float(rerun_s)
rss = int(rss_kib) / 1024
limit = 16 + 16 * int(cpus)
ok = True
def line(text, good):
    global ok
    ok &= good
    print(text + ("" if good else "  (missed)"))
print()
for i, (x, b) in enumerate(rounds, 1):
    print(f"round {i}: keldro-batch {b:.2f} s, xargs keldro {x:.2f} s, ratio {b / x:.2f};"
          f" {int(written) / b / 1e6:.0f} MB/s written by keldro-batch")
ratio = statistics.median(b / x for x, b in rounds)
line(f"{count} x {size} MiB: median ratio {ratio:.2f} over {len(rounds)} rounds (target at most 1.10)", ratio <= 1.1)
line(f"re-run over {small} recordings: {rerun_s:.2f} s (target under 2 s), recordings opened: {opened} (target 0)",
     rerun_s < 2 and int(opened) == 0)
line(f"peak RSS of keldro-batch: {rss:.1f} MiB with {cpus} workers (target at most {limit} MiB)", rss <= limit)
sys.exit(0 if ok else 1)
PY
