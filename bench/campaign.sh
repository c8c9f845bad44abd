#!/usr/bin/env bash
# Benchmark of keldro-batch over whole campaigns, with wall time, peak
# memory and the most files open at once of every run:
#  A. COUNT (10000) hourly recordings of CHANNELS (3) channels at RATE (4) Hz
#     in STATIONS (20) station folders with VISITS (5) service-visit
#     subfolders each (ST01/visit1/...): the first convert; a no-op re-run
#     (target under 2 s); a re-run after `touch` of TOUCHED (2000) of them
#     (target: nothing converted, at most 1.5 times `xxhsum -H3` over the
#     same files); a re-run adding --format both (target: less than a first
#     convert with both into a fresh OUTROOT); export-sds under ulimit -n 1024
#     (target: it succeeds).
#  B. MANY (100000) one-block recordings in the same layout: the first
#     convert, a no-op re-run (target under 2 s) and a re-run with one
#     recording added; target for each: peak memory under 256 MiB.
# Prints a table of the figures and which targets are met. A missed target
# is reported, not fatal: the script exits with 0 unless it cannot run.
#
# Usage: bench/campaign.sh [BUILD_DIR]   (default build-bench, RelWithDebInfo)
# Environment: the counts above, CPUS (the number of CPUs, also -j),
# PARTS ("A B"; one of them to run that part only). The recordings are made
# in parallel into bench/work/campaign/ and kept there, each set under a
# name holding its parameters (delete them to make new ones); the outputs go
# to bench/work/campaign/out-* and are removed at the start of each run.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
"$root/scripts/deps" xxhash
campaign_layout
touched=${TOUCHED:-2000}
many=${MANY:-100000}
parts=${PARTS:-A B}
batch=$build/keldro-batch
mkdir -p campaign
cd campaign
rows=$PWD/rows.txt
: >"$rows"

# One line of the table: what, seconds, MiB, files open, target, "yes"/"no"/"".
row() { printf '%s|%s|%s|%s|%s|%s\n' "$@" >>"$rows"; }

# The number of recordings converted, from the summary line of a run.
converted() { sed -n 's/^Summary: \([0-9]*\) converted.*/\1/p' "$1" | tail -1; }

fresh() {
  rm -rf "$@"
  sync
}

# Runs keldro-batch with `watched`; sets s, mb, fds, rc, n (converted) and
# what (both, and the exit status unless 0, for the table).
run() {
  local out=$1
  shift
  read -r s mb fds rc < <(watched "$out" "$@")
  n=$(converted "$out")
  what="${n:-?} converted"
  [ "$rc" = 0 ] || { what="$what, exit $rc"; echo "exit status $rc: $*"; tail -2 "$out"; }
}

yes_no() { if python3 -c "import sys; sys.exit(0 if $1 else 1)"; then echo yes; else echo no; fi; }

# The inode and modification time of the index, to tell whether a run
# rewrote it.
index_stamp() { stat -c '%i %Y.%y' "$1/campaign.wfdisc" 2>/dev/null || echo none; }

if [[ " $parts " == *" A "* ]]; then
  generate "$large" "$count" hour --preset sample --group "$rate:$chans" --stream "$chans" --rec-len 60 --blocks 60
  echo "== A: $count recordings, $(du -sh "$large" | cut -f1)"
  out=$PWD/out-large
  fresh "$out" out-both out-sds
  run a1.txt "$batch" convert "$large" --out "$out" -j "$cpus" --progress lines
  row "A first convert ($what)" "$s" "$mb" "$fds" "" ""
  before=$(index_stamp "$out")
  run a2.txt "$batch" convert "$large" --out "$out" -j "$cpus" --progress lines
  rewritten=$([ "$before" = "$(index_stamp "$out")" ] && echo "index kept" || echo "index rewritten")
  row "A no-op re-run ($what, $rewritten)" "$s" "$mb" "$fds" "under 2 s" "$(yes_no "$s < 2")"
  find "$large" -name '*.rvd' | sort | awk -v n="$touched" 'NR <= n' >touched.txt
  read -r hash_s _ < <(timed sh -c 'tr "\n" "\0" <touched.txt | xargs -0 xxhsum -H3')
  row "A xxhsum -H3 of $touched recordings" "$hash_s" "" "" "" ""
  tr '\n' '\0' <touched.txt | xargs -0 touch
  run a3.txt "$batch" convert "$large" --out "$out" -j "$cpus" --progress lines
  row "A re-run after touch of $touched ($what)" "$s" "$mb" "$fds" \
    "0 converted, at most 1.5 x xxhsum" "$(yes_no "$rc == 0 and '$n' == '0' and $s <= 1.5 * $hash_s")"
  run a4.txt "$batch" convert "$large" --out "$out" -j "$cpus" --progress lines --format both --network XX
  both_rerun=$s
  row "A re-run adding --format both ($what)" "$s" "$mb" "$fds" "" ""
  run a5.txt "$batch" convert "$large" --out out-both -j "$cpus" --progress lines --format both --network XX
  row "A first convert --format both, fresh ($what)" "$s" "$mb" "$fds" "" ""
  row "A --format both: re-run against fresh" "$both_rerun" "" "" "re-run faster" "$(yes_no "$both_rerun < $s")"
  fresh out-both
  run a6.txt bash -c 'ulimit -n 1024 && exec "$@"' - "$batch" export-sds "$out" out-sds --network XX
  row "A export-sds, ulimit -n 1024 (exit $rc)" "$s" "$mb" "$fds" "succeeds" "$(yes_no "$rc == 0")"
  fresh out-sds
fi

if [[ " $parts " == *" B "* ]]; then
  small=many-$many-$stations-$visits
  generate "$small" "$many" minute --preset sample --blocks 1
  echo "== B: $many recordings, $(du -sh "$small" | cut -f1)"
  out=$PWD/out-many
  fresh "$out"
  run b1.txt "$batch" convert "$small" --out "$out" -j "$cpus" --progress lines
  row "B first convert ($what)" "$s" "$mb" "$fds" "under 256 MiB" "$(yes_no "$mb < 256")"
  before=$(index_stamp "$out")
  run b2.txt "$batch" convert "$small" --out "$out" -j "$cpus" --progress lines
  rewritten=$([ "$before" = "$(index_stamp "$out")" ] && echo "index kept" || echo "index rewritten")
  row "B no-op re-run ($what, $rewritten)" "$s" "$mb" "$fds" "under 2 s, 256 MiB" \
    "$(yes_no "$s < 2 and $mb < 256")"
  added=$small/ST01/visit1/added.rvd
  "$build/ruvagen" "$added" --preset sample --blocks 1 --station ST01 --start 2026-02-01T00:00:00 >/dev/null
  run b3.txt "$batch" convert "$small" --out "$out" -j "$cpus" --progress lines
  rm -f "$added"
  row "B re-run with one recording added ($what)" "$s" "$mb" "$fds" "under 256 MiB" "$(yes_no "$mb < 256")"
fi

echo
echo "$batch -j $cpus"
python3 - "$rows" <<'PY'
import sys
rows = [l.rstrip("\n").split("|") for l in open(sys.argv[1])]
head = ["run", "s", "MiB", "files", "target", "met"]
width = [max(len(r[i]) for r in rows + [head]) for i in range(6)]
for r in [head] + rows:
    print("  ".join(c.ljust(w) if i in (0, 4) else c.rjust(w) for i, (c, w) in enumerate(zip(r, width))).rstrip())
missed = [r[0] for r in rows if r[5] == "no"]
print()
print("All targets met" if not missed else
      "Targets missed (reported, not fatal; some need features still being built): " + "; ".join(missed))
PY
