#!/usr/bin/env bash
# Kill points: each subcommand below is killed (SIGKILL, from strace's
# syscall injection) on entering its Nth file-changing system call of one
# kind, run again without the kill, and its result compared with an
# uninterrupted run's from the same starting state:
#   convert         a campaign of a few recordings in nested folders, with
#                   --stations and --format both --network XX;
#   replace         convert --replace after one recording changed;
#   index-stations  index --stations with another station table, after
#                   converting;
#   export-sds      export-sds --network XX, after converting;
#   rebuild         rebuild --stations after the database was removed;
#   rebuild-enospc  the same rebuild, with ENOSPC in place of the kill: the
#                   Nth call of a kind that can fill a disk fails (from
#                   strace, without running). A run that ends 0 must leave
#                   the uninterrupted run's campaign; one that ends non-zero
#                   must say why on standard error, print no "Rebuilt" and
#                   leave no keldro.sqlite, and the run after it (with room
#                   again) must give the uninterrupted run's campaign.
#   forget          forget --outputs of a folder, after converting (a re-run
#                   after a kill past its commit finds nothing to forget:
#                   status 1 with "No recording of the campaign is" is its
#                   expected end, the state compared as for the others);
#   shards-moved    after converting, recordings moved to other folders (one
#                   into the other shard's share): convert --shard 1/2, then
#                   2/2, then index, killed anywhere in that sequence and the
#                   sequence run again;
#   copies          a folder's copy "KTV/visit1 (copy)" converted while the
#                   original was away, then convert with both there: the
#                   original takes the rows, the outputs move to its folder.
# Compared: every output file's bytes (OUTROOT, databases and staging folder
# aside, and SDSROOT), campaign.wfdisc, the rows of recordings and wfdisc
# (ids and times aside), the placements and removals left (none), the exit
# status of the last run (0) and leftovers (no .tmp.* file anywhere, nothing
# but lock files in the staging folder). Prints, per subcommand, the kill points tried, how
# many were reached, how many re-runs matched (among them the rebuilds
# stopped after their last commit, whose re-run leaves the database they
# made alone with status 2: "done before"), and each mismatch with the
# call, N and its first difference; exits with 1 on any mismatch.
#
# Usage: bench/killpoints.sh [BUILD_DIR]   (default build-bench, RelWithDebInfo)
# Environment: POINTS (400), the most kill points per subcommand (a spread
# sample of each call kind beyond that); ONLY, the subcommands to run
# (space-separated names above); JOBS (1), -j of convert. Everything goes
# to bench/work/killpoints/, emptied at the start.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
"$root/scripts/deps" strace xxhash sqlite3
batch=$build/keldro-batch
points=${POINTS:-400}
only=${ONLY:-convert replace index-stations export-sds rebuild rebuild-enospc forget shards-moved copies}
jobs=${JOBS:-1}
# The calls counted and killed at: those that write, truncate, sync, create,
# rename or remove files and folders. openat counts only when it opens for
# writing or creates (O_WRONLY, O_RDWR, O_CREAT, O_TRUNC), but strace numbers
# every openat of a thread, so its N are the numbers those opens have.
calls=openat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,link,linkat,symlink,symlinkat,copy_file_range
# The kinds a full disk fails with ENOSPC: all of them but the removals.
full_disk=" openat write pwrite64 ftruncate fsync fdatasync rename renameat renameat2 mkdir mkdirat link linkat symlink symlinkat copy_file_range "

kp=$work/killpoints
rm -rf "$kp"
mkdir -p "$kp/logs"
cd "$kp"
src=$kp/src out=$kp/out sds=$kp/sds
results=$kp/results.txt failures=$kp/failures.txt
: >"$results"
: >"$failures"

# The campaign: four recordings of two stations, nested folders.
rec() {
  mkdir -p "$(dirname "$src/$1")"
  "$build/ruvagen" "$src/$1" --preset sample --station "$2" --start "$3" --blocks 4 \
    --name 0=SHZ --name 1=SHN --name 2=SHE --name 3=BHZ "${@:4}" >/dev/null
}
rec KTV/visit1/r1.rvd KTV 2026-03-01T00:00:00
rec KTV/visit1/r2.rvd KTV 2026-03-01T01:00:00
rec KTV/visit2/deep/r3.rvd KTV 2026-03-02T00:00:00
rec KTW/visit1/r4.rvd KTW 2026-03-01T00:00:00
# Two station tables: the second changes calibration and position.
table() {
  echo "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip"
  for sta in KTV KTW; do
    echo "XX,$sta,00,SHZ,2026-01-01,,45.5,$2,1200,2,0,0,$1,1,L4C,vertical"
    echo "XX,$sta,00,SHN,2026-01-01,,45.5,$2,1200,2,0,90,$1,1,L4C,north"
    echo "XX,$sta,00,SHE,2026-01-01,,45.5,$2,1200,2,90,90,$1,1,L4C,east"
    echo "XX,$sta,00,BHZ,2026-01-01,,45.5,$2,1200,2,0,0,$1,1,STS2,broadband"
  done
}
table 0.5 7.25 >"$kp/stations.csv"
table 0.75 7.5 >"$kp/stations2.csv"

conv=("$batch" convert "$src" --out "$out" -j "$jobs" --progress lines --stations "$kp/stations.csv"
  --format both --network XX)

# The state compared, into $1.tree (a checksum per file of OUTROOT but the
# databases, the staging folder, campaign.wfdisc, the station files and
# leftovers),
# $1.stations (the station files, their load times masked), $1.sds (of
# SDSROOT), $1.wfdisc, $1.rows (database rows as CSV, ids and times left aside, and
# the number of placements) and $1.left (leftovers, one a line).
state() {
  local to=$1 db=$out/keldro.sqlite columns
  if [ -d "$out" ]; then
    sums "$out" ! -path ./campaign.wfdisc ! -path ./campaign.site ! -path ./campaign.sitechan ! -path ./campaign.xml \
      ! -name '.tmp.*'
  else
    echo "(no OUTROOT)"
  fi >"$to.tree"
  # The station files with their time of writing masked.
  for f in campaign.site campaign.sitechan campaign.xml; do
    echo "$f:"
    [ -f "$out/$f" ] && sed -E 's/[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\r?)$/(lddate)\1/;
      s#<Created>[^<]*</Created>#<Created>(time)</Created>#' "$out/$f"
  done >"$to.stations"
  if [ -d "$sds" ]; then sums "$sds" ! -name '.tmp.*' >"$to.sds"; else echo "(no SDSROOT)" >"$to.sds"; fi
  if [ -f "$out/campaign.wfdisc" ]; then cp "$out/campaign.wfdisc" "$to.wfdisc"; else echo "(no campaign.wfdisc)" >"$to.wfdisc"; fi
  if [ -f "$db" ]; then
    columns=$(sqlite3 "$db" "SELECT group_concat('w.' || name, ', ') FROM pragma_table_info('wfdisc')
      WHERE name NOT IN ('recording', 'wfid', 'lddate')")
    {
      echo "recordings:"
      sqlite3 -csv "$db" "SELECT source, rel, outdir, stem, size, mtime_ns, xxh3, status, message, type, formats,
        warnings FROM recordings ORDER BY source"
      echo "wfdisc:"
      sqlite3 -csv "$db" "SELECT r.source, $columns FROM wfdisc w JOIN recordings r ON r.id = w.recording
        ORDER BY r.source, w.pos"
      echo "quality:"
      sqlite3 -csv "$db" "SELECT r.source, q.pos, q.day, q.samples, q.min, q.max, q.sum, q.sumsq, q.clipped, q.flat
        FROM quality q JOIN recordings r ON r.id = q.recording ORDER BY r.source, q.pos, q.day"
      echo "block_stamps:"
      sqlite3 -csv "$db" "SELECT r.source, b.block, b.blocks, b.stamp, b.implied, b.diff, b.note FROM block_stamps b
        JOIN recordings r ON r.id = b.recording ORDER BY r.source, b.block"
      echo "block_positions:"
      sqlite3 -csv "$db" "SELECT r.source, p.headers, p.lat, p.lon, p.alt FROM block_positions p
        JOIN recordings r ON r.id = p.recording ORDER BY r.source"
      echo "placements: $(sqlite3 "$db" "SELECT count(*) FROM placements")"
      echo "removals: $(sqlite3 "$db" "SELECT count(*) FROM removals")"
    } >"$to.rows" 2>&1
  else
    echo "(no keldro.sqlite)" >"$to.rows"
  fi
  {
    find "$out" "$sds" -name '.tmp.*' 2>/dev/null || true
    [ -d "$out/.keldro-staging" ] && find "$out/.keldro-staging" ! -type d ! -name lock
  } | sort >"$to.left"
}

# The numbers N at which calls are killed, from the trace $1 of an
# uninterrupted run (strace -f, one line per call): for each kind, one line
# "kind N N N...", every number some thread gives one of its file-changing
# calls of that kind (strace counts the calls of each thread apart, and
# kills in the first thread to reach N). More than $2 numbers in all: a
# spread of each kind (first and last kept), the small kinds whole.
kill_points() {
  python3 - "$1" "$2" <<'PY'
import re, sys
per = {}  # kind -> set of N
seen = {}  # (tid, kind) -> calls so far
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\d+) +(\w+)\((.*)", line)
    if not m:
        continue
    tid, kind, args = m.groups()
    n = seen[tid, kind] = seen.get((tid, kind), 0) + 1
    if kind == "openat" and not re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args):
        continue
    per.setdefault(kind, set()).add(n)
budget = int(sys.argv[2])
kinds = sorted(per, key=lambda k: len(per[k]))
for i, k in enumerate(kinds):
    ns = sorted(per[k])
    share = max(1, budget // (len(kinds) - i))
    if len(ns) > share:
        ns = sorted({ns[round(j * (len(ns) - 1) / (share - 1))] for j in range(share)} if share > 1 else {ns[0]})
    budget -= len(ns)
    print(k, len(per[k]), *ns)
PY
}

# One subcommand: $1 its name, $2 a function making its starting state in
# $out and $sds, $3 what is injected (kill or enospc), the rest the command.
# A re-run ending with status 1 is as expected when its output holds
# $again_ends (set for forget).
again_ends=""
run_points() {
  local name=$1 prepare=$2 fault=$3 log=$kp/logs/$1
  shift 3
  local cmd=("$@")
  mkdir -p "$log"
  echo "== $name: ${cmd[*]#"$build/"}"
  # The uninterrupted run, then a traced one to count the calls; both from
  # the starting state, and both must give the same result.
  "$prepare"
  local rc=0
  "${cmd[@]}" >"$log/clean.txt" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { echo "$name: the uninterrupted run exits with $rc ($log/clean.txt)" | tee -a "$failures"; return; }
  state "$log/clean"
  [ -s "$log/clean.left" ] && echo "$name: the uninterrupted run leaves $(head -1 "$log/clean.left")" | tee -a "$failures"
  "$prepare"
  rc=0
  strace -f -qq -o "$log/trace.txt" -e trace="$calls" "${cmd[@]}" >"$log/traced.txt" 2>&1 || rc=$?
  state "$log/traced"
  for part in tree stations sds wfdisc rows; do
    cmp -s "$log/clean.$part" "$log/traced.$part" ||
      echo "$name: the traced run differs, $part: $(first_diff "$log/clean.$part" "$log/traced.$part" uninterrupted traced)" |
      tee -a "$failures"
  done
  kill_points "$log/trace.txt" "$points" >"$log/points.txt"
  local kind total ns n tried=0 reached=0 matched=0 twice=0 finished=0 bad=0 summary=""
  while read -r kind total ns; do
    [ "$fault" = enospc ] && [[ $full_disk != *" $kind "* ]] && continue
    local k_tried=0
    for n in $ns; do
      "$prepare"
      tried=$((tried + 1)) k_tried=$((k_tried + 1))
      local at="$kind N=$n" killed=no why=""
      rc=0
      if [ "$fault" = kill ]; then
        # In a child shell, whose stderr takes the "Killed" of the shell.
        bash -c '"$@"; exit $?' - strace -f -qq -o /dev/null -e inject="$kind:signal=SIGKILL:when=$n" "${cmd[@]}" \
          >"$log/killed.txt" 2>&1 || rc=$?
        if [ "$rc" = 137 ]; then killed=yes reached=$((reached + 1)); fi
      else
        strace -f -qq -o /dev/null -e inject="$kind:error=ENOSPC:when=$n" "${cmd[@]}" \
          >"$log/killed.txt" 2>"$log/killed-err.txt" || rc=$?
        if [ "$rc" != 0 ]; then
          killed=yes reached=$((reached + 1))
          [ -s "$log/killed-err.txt" ] || why="ends with $rc without a word on standard error; "
          grep -q '^Rebuilt' "$log/killed.txt" && why="${why}ends with $rc after \"$(grep '^Rebuilt' "$log/killed.txt")\"; "
          [ -e "$out/keldro.sqlite" ] && why="${why}ends with $rc with keldro.sqlite in place; "
        fi
        cat "$log/killed-err.txt" >>"$log/killed.txt"
      fi
      rc=0
      # A full-disk run that ended 0 is compared as it is; any other is
      # run again.
      if [ "$fault" = enospc ] && [ $killed = no ]; then
        cp "$log/killed.txt" "$log/rerun.txt"
      else
        "${cmd[@]}" >"$log/rerun.txt" 2>&1 || rc=$?
      fi
      if [ "$rc" != 0 ] && [ $killed = yes ] && grep -q '^Recovered' "$log/rerun.txt"; then
        twice=$((twice + 1))
        cp "$log/rerun.txt" "$log/rerun-$kind-$n.txt"
        rc=0
        "${cmd[@]}" >"$log/rerun.txt" 2>&1 || rc=$?
      fi
      # A rebuild stopped after its last commit had finished: the re-run
      # finds the database it made and leaves it alone (status 2).
      if [ "$rc" = 2 ] && [[ $name == rebuild* ]] && grep -q 'rebuild does not overwrite it' "$log/rerun.txt"; then
        rc=0 finished=$((finished + 1))
      fi
      state "$log/this"
      [ "$rc" = 1 ] && [ -n "$again_ends" ] && grep -q "$again_ends" "$log/rerun.txt" && rc=0
      [ "$rc" = 0 ] || why="${why}re-run exits with $rc: $(grep -v '^converted\|^skipped' "$log/rerun.txt" | head -1); "
      [ -s "$log/this.left" ] && why="${why}leftover: $(head -1 "$log/this.left") ($(wc -l <"$log/this.left") in all); "
      for part in tree stations sds wfdisc rows; do
        cmp -s "$log/clean.$part" "$log/this.$part" ||
          why="${why}$part: $(first_diff "$log/clean.$part" "$log/this.$part" uninterrupted re-run); "
      done
      why=${why%; }
      if [ -z "$why" ]; then
        matched=$((matched + 1))
      else
        bad=$((bad + 1))
        cp "$log/killed.txt" "$log/killed-$kind-$n.txt"
        cp "$log/rerun.txt" "$log/rerun-$kind-$n.txt"
        echo "$name: $at (killed: $killed): $why" | tee -a "$failures"
      fi
    done
    summary="$summary $kind $k_tried/$total,"
  done <"$log/points.txt"
  printf '%s|%s|%s|%s|%s|%s|%s|%s\n' "$name" "$tried" "$reached" "$matched" "$twice" "$finished" "$bad" "${summary%,}" \
    >>"$results"
}

# Starting states, each a copy of a folder made once (cp -a: the same
# modification times every time).
fresh() { rm -rf "$out" "$sds"; }
from() { fresh; cp -a "$kp/start-$1" "$out"; }
converted() { from converted; }
lost_db() { from lost-db; }
before_replace() { from before-replace; }

moved_out() { from moved; }
copied() { from copies; }

"${conv[@]}" >"$kp/logs/start.txt" 2>&1
cp -a "$out" "$kp/start-converted"
cp -a "$out" "$kp/start-lost-db"
rm -f "$kp/start-lost-db"/keldro.sqlite*

# The moved campaign: a copy of the sources converted, then KTV/visit1 moved
# to KTX/visit1 (its shard stays) and KTW/visit1 to KTZ/visit1 (into the
# other shard's share).
msrc=$kp/msrc
{
  echo 'set -e'
  for k in 1 2; do printf '%q ' "${conv[@]/#$src/$msrc}" --shard "$k/2"; echo; done
  printf '%q ' "$batch" index "$out"; echo
} >"$kp/shards-moved.sh"
case " $only " in
  *" shards-moved "*)
    cp -a "$src" "$msrc"
    fresh
    "${conv[@]/#$src/$msrc}" >"$kp/logs/start-moved.txt" 2>&1
    mkdir -p "$msrc/KTX" "$msrc/KTZ"
    mv "$msrc/KTV/visit1" "$msrc/KTX/visit1"
    mv "$msrc/KTW/visit1" "$msrc/KTZ/visit1"
    cp -a "$out" "$kp/start-moved"
    ;;
esac

# The copied campaign: KTV/visit1 copied beside itself, only the copy
# converted (the original away), then the original back.
csrc=$kp/csrc
case " $only " in
  *" copies "*)
    cp -a "$src" "$csrc"
    cp -a "$csrc/KTV/visit1" "$csrc/KTV/visit1 (copy)"
    mv "$csrc/KTV/visit1" "$kp/csrc-away"
    fresh
    "${conv[@]/#$src/$csrc}" >"$kp/logs/start-copies.txt" 2>&1
    mv "$kp/csrc-away" "$csrc/KTV/visit1"
    cp -a "$out" "$kp/start-copies"
    ;;
esac

for name in $only; do
  case $name in
    convert) run_points convert fresh kill "${conv[@]}" ;;
    index-stations) run_points index-stations converted kill "$batch" index "$out" --stations "$kp/stations2.csv" ;;
    export-sds) run_points export-sds converted kill "$batch" export-sds "$out" "$sds" --network XX ;;
    rebuild) run_points rebuild lost_db kill "$batch" rebuild "$out" "$src" --stations "$kp/stations.csv" ;;
    rebuild-enospc)
      run_points rebuild-enospc lost_db enospc "$batch" rebuild "$out" "$src" --stations "$kp/stations.csv" ;;
    forget)
      again_ends="No recording of the campaign is"
      run_points forget converted kill "$batch" forget "$out" "$src/KTV/visit1" --outputs
      again_ends=""
      ;;
    shards-moved) run_points shards-moved moved_out kill bash "$kp/shards-moved.sh" ;;
    copies) run_points copies copied kill "${conv[@]/#$src/$csrc}" ;;
    replace) ;;
    *) echo "unknown subcommand $name" >&2; exit 2 ;;
  esac
done
# Last: the changed recording (the others run on the original ones).
case " $only " in
  *" replace "*)
    cp -a "$kp/start-converted" "$kp/start-before-replace"
    rec KTV/visit1/r2.rvd KTV 2026-03-01T01:00:00 --wave ramp
    run_points replace before_replace kill "${conv[@]}" --replace
    ;;
esac

echo
echo "$batch, -j $jobs, at most $points kill points per subcommand; calls: $calls"
python3 - "$results" <<'PY'
import sys
rows = [l.rstrip("\n").split("|") for l in open(sys.argv[1])]
head = ["subcommand", "tried", "killed/failed", "matched", "re-run twice", "done before", "mismatches",
        "kind: tried/calls"]
width = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(c.ljust(w) if i in (0, 7) else c.rjust(w) for i, (c, w) in enumerate(zip(r, width))).rstrip())
PY
echo
if [ -s "$failures" ]; then
  echo "Mismatches (the first difference of each):"
  sed 's/^/  /' "$failures"
  exit 1
fi
echo "Every re-run matches the uninterrupted run, with no leftover"
