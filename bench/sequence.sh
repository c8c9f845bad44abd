#!/usr/bin/env bash
# The runs a real campaign goes through, one after the other on one OUTROOT,
# each compared with a clean unsharded convert of the same sources into a
# fresh OUTROOT. On the campaign A of bench/campaign.sh (COUNT (10000)
# hourly recordings in STATIONS (20) station folders), in order:
#   1. convert;
#   2. a re-run;
#   3. a re-run after `touch` of TOUCHED (2000) recordings;
#   4. convert of a copy of the tree at another path, both present (every
#      copy a duplicate, nothing converted; the clean run is of the original);
#   5. convert with 4 shards at once (--shard K/4) of both trees, then index;
#   6. ADDED (300) new recordings of NEW_STATIONS (3) new stations, made with
#      ruvagen into a third source folder, converted with 3 shards at once,
#      then index;
#   7. a re-run adding --format both --network XX (its clean run with them);
#   8. export-sds under `ulimit -n 1024` (its archive compared with an
#      export-sds of the clean run).
# After each step: every output file's bytes (the databases and the staging
# folder left aside), campaign.wfdisc byte for byte, the rows of the
# database (recordings: source, rel, outdir, stem, size, xxh3, status,
# formats, type; wfdisc: every column, the recording named by its source),
# the exit status and summary counts the step should give, and `status`
# (every recording done). Each step is timed with peak memory and the most
# files one process held open (bench/lib.sh's `watched`).
# Prints a table; exits with 1 when a comparison or a check fails, naming
# the step and the first difference (every step is run and compared).
#
# Usage: bench/sequence.sh [BUILD_DIR]   (default build-bench, RelWithDebInfo)
# Environment: the counts above, CHANNELS (3), RATE (4), VISITS (5) as for
# bench/campaign.sh (the same recordings, kept in bench/work/campaign/),
# CPUS (the number of CPUs, also -j). The runs, the copy and the logs go to
# bench/work/sequence/, emptied at the start.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
"$root/scripts/deps" xxhash sqlite3
campaign_layout
touched=${TOUCHED:-2000}
added=${ADDED:-300}
new_stations=${NEW_STATIONS:-3}
[ "$touched" -le "$count" ] || touched=$count
batch=$build/keldro-batch
gen=(--preset sample --group "$rate:$chans" --stream "$chans" --rec-len 60 --blocks 60)

mkdir -p campaign
large=$work/campaign/$large
(cd campaign && generate "$large" "$count" hour "${gen[@]}")
seq=$work/sequence
rm -rf "$seq"
mkdir -p "$seq/logs"
cd "$seq"
out=$seq/out ref=$seq/ref copy=$seq/copy sds=$seq/sds ref_sds=$seq/ref-sds
# The new recordings: their stations sort after the campaign's, so that
# their lines come last in the index and get the wfids a clean run gives
# them (lines of new recordings of a campaign's station would sort among the
# older ones, which keep their ids: a clean run numbers them otherwise).
fresh_dir=$seq/added
first_new=$((stations + 1))
conv=("$batch" convert --out "$out" -j "$cpus" --progress lines)
both=(--format both --network XX)
rows=$seq/rows.txt failures=$seq/failures.txt
: >"$rows"
: >"$failures"
nstep=0
ref_key=""
clean_s=""

# Shard runs at once: $1 shards of the command that follows, each with its
# own --shard k/$1, output and exit status; prints their outputs one after
# the other and exits with the highest status.
shards='n=$1; shift
for ((k = 1; k <= n; k++)); do ( "$@" --shard "$k/$n" >"shard-$k.txt" 2>&1; echo $? >"shard-$k.rc" ) & done
wait
rc=0
for ((k = 1; k <= n; k++)); do cat "shard-$k.txt"; r=$(cat "shard-$k.rc"); [ "$r" -gt "$rc" ] && rc=$r; done
exit "$rc"'

# The counts of the summary lines of convert runs (added up) and of
# export-sds in the files given, as key=value for the keys that are not 0;
# "none" when a file has no such line.
counts() {
  python3 - "$@" <<'PY'
import re, sys
keys = ["converted", "skipped", "changed", "conflicts", "failed", "moved", "duplicates", "exported"]
total = dict.fromkeys(keys, 0)
lines = 0
for name in sys.argv[1:]:
    for line in open(name, errors="replace"):
        line = re.sub(r" \(\d+ with warnings\)", "", line.split(";")[0])
        if line.startswith("Summary: "):
            lines += 1
            for n, k in re.findall(r"(\d+) (\w+)", line):
                if k in total: total[k] += int(n)
        m = re.match(r"Exported (\d+) recordings into .*: .*?(?:, (\d+) failed)?$", line.rstrip())
        if m:
            lines += 1
            total["exported"] += int(m.group(1))
            total["failed"] += int(m.group(2) or 0)
print(" ".join(f"{k}={v}" for k, v in total.items() if v) if lines else "none")
PY
}

# Notes a failed check of the step: $1 what, $2 the first difference.
failed() {
  printf '%s: %s\n' "$1" "$2" | tee -a "$failures"
  ok=no
}

# What is compared of the OUTROOT $1, into files $2.tree (a checksum per
# output file), $2.wfdisc (campaign.wfdisc), $2.recordings and $2.lines
# (database rows as CSV, in a stable order).
snapshot() {
  local dir=$1 to=$2 db=$1/keldro.sqlite columns
  sums "$dir" ! -path ./campaign.wfdisc >"$to.tree"
  if [ -f "$dir/campaign.wfdisc" ]; then cp "$dir/campaign.wfdisc" "$to.wfdisc"; else echo "(no campaign.wfdisc)" >"$to.wfdisc"; fi
  sqlite3 -csv "$db" "SELECT source, rel, outdir, stem, size, xxh3, status, formats, type FROM recordings
    ORDER BY source" >"$to.recordings"
  columns=$(sqlite3 "$db" "SELECT group_concat('w.' || name, ', ') FROM pragma_table_info('wfdisc')
    WHERE name <> 'recording'")
  sqlite3 -csv "$db" "SELECT r.source, $columns FROM wfdisc w JOIN recordings r ON r.id = w.recording
    ORDER BY r.source, w.pos" >"$to.lines"
}

# Runs a command of the step $1 with `watched`, checks its exit status
# against $2 and its counts against $3, and adds its line to the table
# (the clean run's time and the comparison are added by `compare`).
step() {
  local label=$1 want_rc=$2 want=$3
  shift 3
  local log=logs/$((++nstep)).txt
  echo "== $label"
  read -r s mb fds rc < <(watched "$log" "$@" 2>"${log%.txt}.err")
  got=$(counts "$log")
  ok=yes
  [ "$rc" = "$want_rc" ] || failed "$label" "exit status $rc, not $want_rc ($log, ${log%.txt}.err)"
  [ "$got" = "$want" ] || failed "$label" "counts [$got], not [$want] ($log)"
  printf '%s|%s|%s|%s|%s|%s' "$label" "$s" "$mb" "$fds" "$rc" "$got" >>"$rows"
}

# Ends the table line of a step that is not compared.
uncompared() { printf '|%s||\n' "$ok" >>"$rows"; }

# Compares $out after the step $1 with the clean run of key $2 (made once
# for each key: a fresh OUTROOT, convert of the remaining arguments, sources
# and options) whose $3 recordings are all done; also checks `status`. The
# clean run's time (clean_s) goes into the table.
compare() {
  local label=$1 key=$2 done=$3 part status
  shift 3
  if [ "$key" != "$ref_key" ]; then
    rm -rf "$ref" "$ref_sds"
    sync
    echo "== clean run: convert $*"
    read -r clean_s _ _ rc < <(watched "logs/clean-$key.txt" "$batch" convert "$@" --out "$ref" -j "$cpus" \
      --progress lines 2>"logs/clean-$key.err")
    local want="converted=$done" got
    got=$(counts "logs/clean-$key.txt")
    case " $* " in *" $copy "*) want="$want duplicates=$count" ;; esac
    [ "$rc" = 0 ] && [ "$got" = "$want" ] ||
      failed "$label (clean run)" "exit status $rc, counts [$got], not 0 and [$want] (logs/clean-$key.txt)"
    snapshot "$ref" clean
    ref_key=$key
  fi
  snapshot "$out" this
  local same=yes
  for part in tree wfdisc recordings lines; do
    cmp -s clean.$part this.$part && continue
    same=no
    failed "$label" "$part: $(first_diff clean.$part this.$part)"
  done
  status=$("$batch" status "$out" 2>&1) && rc=0 || rc=$?
  printf '%s\n' "$status" >logs/$nstep-status.txt
  local want="done $done, failed 0, changed 0, conflict 0, missing 0"
  local got
  got=$(printf '%s\n' "$status" | sed -n 's/^  \(done\|failed\|changed\|conflict\|missing\) *\([0-9][0-9]*\).*/\1 \2/p' |
    paste -sd, | sed 's/,/, /g')
  [ "$rc" = 0 ] && [ "$got" = "$want" ] ||
    failed "$label" "status: exit $rc, [$got], not 0 and [$want] (logs/$nstep-status.txt)"
  printf '|%s|%s|%s\n' "$ok" "$clean_s" "$([ $same = yes ] && echo same || echo differs)" >>"$rows"
  clean_s=""
}

# Shard databases an index left in $out.
shards_left() {
  local left
  left=$(cd "$out" && ls keldro-*-of-*.sqlite 2>/dev/null | paste -sd' ' || true)
  [ -z "$left" ] || { failed "$1" "shard databases left after index: $left"; rm -f "$out"/keldro-*-of-*.sqlite*; }
}

step "1 convert" 0 "converted=$count" "${conv[@]}" "$large"
compare "1 convert" orig "$count" "$large"

step "2 re-run" 0 "skipped=$count" "${conv[@]}" "$large"
compare "2 re-run" orig "$count" "$large"

find "$large" -name '*.rvd' | sort | awk -v n="$touched" 'NR <= n' | tr '\n' '\0' | xargs -0 touch
step "3 re-run after touch of $touched" 0 "skipped=$count" "${conv[@]}" "$large"
compare "3 re-run after touch of $touched" orig "$count" "$large"

cp -a "$large" "$copy"
step "4 convert of a copy" 0 "duplicates=$count" "${conv[@]}" "$copy"
compare "4 convert of a copy" orig "$count" "$large"

step "5 convert, 4 shards at once" 0 "skipped=$count duplicates=$count" \
  bash -c "$shards" - 4 "${conv[@]}" "$large" "$copy"
uncompared
step "5 index" 0 none "$batch" index "$out"
shards_left "5 index"
compare "5 index" orig+copy "$count" "$large" "$copy"

stations=$new_stations visits=1 first_station=$first_new generate "$fresh_dir" "$added" hour "${gen[@]}"
step "6 add $added, 3 shards at once" 0 "converted=$added skipped=$count duplicates=$count" \
  bash -c "$shards" - 3 "${conv[@]}" "$large" "$copy" "$fresh_dir"
uncompared
step "6 index" 0 none "$batch" index "$out"
shards_left "6 index"
all=$((count + added))
compare "6 index" all "$all" "$large" "$copy" "$fresh_dir"

step "7 re-run adding --format both" 0 "converted=$all duplicates=$count" \
  "${conv[@]}" "$large" "$copy" "$fresh_dir" "${both[@]}"
compare "7 re-run adding --format both" all-both "$all" "$large" "$copy" "$fresh_dir" "${both[@]}"

label="8 export-sds, ulimit -n 1024"
step "$label" 0 "exported=$all" \
  bash -c 'ulimit -n 1024 && exec "$@"' - "$batch" export-sds "$out" "$sds" --network XX
# The archive, against an export-sds of the clean run (its time in the
# table's clean column).
read -r clean_s _ _ rc < <(watched logs/clean-sds.txt "$batch" export-sds "$ref" "$ref_sds" --network XX 2>logs/clean-sds.err)
got=$(counts logs/clean-sds.txt)
[ "$rc" = 0 ] && [ "$got" = "exported=$all" ] ||
  failed "$label (clean run)" "exit status $rc, counts [$got], not 0 and [exported=$all] (logs/clean-sds.txt)"
sums "$ref_sds" >clean.sds
sums "$sds" >this.sds
cmp -s clean.sds this.sds || failed "$label" "SDS archive: $(first_diff clean.sds this.sds)"
compare "$label" all-both "$all" "$large" "$copy" "$fresh_dir" "${both[@]}"

echo
echo "$batch -j $cpus, $count recordings + $added added, $(du -sh "$large" | cut -f1)"
python3 - "$rows" <<'PY'
import sys
rows = [l.rstrip("\n").split("|") for l in open(sys.argv[1])]
head = ["step", "s", "MiB", "files", "exit", "counts", "checks", "clean s", "vs clean"]
width = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(c.ljust(w) if i in (0, 5, 6, 8) else c.rjust(w)
                    for i, (c, w) in enumerate(zip(r, width))).rstrip())
PY
echo
if [ -s "$failures" ]; then
  echo "Failed checks (the first difference of each):"
  sed 's/^/  /' "$failures"
  exit 1
fi
echo "Every step matches its clean run"
