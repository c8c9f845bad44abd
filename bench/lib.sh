# Shared by the benchmark scripts: `. bench/lib.sh BUILD_DIR TARGET...`
# installs the tools, builds the targets (RelWithDebInfo) in BUILD_DIR
# (default build-bench), sets $root, $build and $work and enters $work.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
shift || true
work=$root/bench/work

"$root/scripts/deps" time
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
mkdir -p "$work"
cd "$work"

# One timed command: wall seconds and peak RSS (MiB).
timed() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -v -o time.txt "$@" </dev/null >/dev/null
  local t1=$EPOCHREALTIME
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  python3 -c "print(f'{$t1 - $t0:.3f} {$rss / 1024:.1f}')"
}

# One timed command whose stdout goes to the file $1: wall seconds, peak RSS
# (MiB; of its largest process, when it starts others), the most files one
# of its processes held open at once (their /proc/PID/fd, sampled every
# 20 ms; a command that starts several programs, such as shard runs at
# once, has each of them counted) and its exit status; a failing command
# does not end the script.
watched() {
  local out=$1
  shift
  /usr/bin/time -v -o time.txt "$@" </dev/null >"$out" &
  local pid=$! most=0 kids next kid fds rc=0
  while kill -0 "$pid" 2>/dev/null; do
    kids=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
    while [ -n "${kids// /}" ]; do
      next=""
      for kid in $kids; do
        fds=("/proc/$kid/fd/"*)
        [ ${#fds[@]} -gt "$most" ] && most=${#fds[@]}
        next="$next $(cat "/proc/$kid/task/$kid/children" 2>/dev/null || true)"
      done
      kids=$next
    done
    sleep 0.02
  done
  wait "$pid" || rc=$?
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' time.txt)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  python3 -c "
w = [float(x) for x in '$wall'.split(':')]
s = w[0] * 3600 + w[1] * 60 + w[2] if len(w) == 3 else w[0] * 60 + w[1]
print(f'{s:.3f} {${rss:-0} / 1024:.1f} $most $rc')"
}

# Writes $2 recordings with $build/ruvagen, $cpus at once, into the folder $1
# (kept once complete), in $stations station folders of $visits visit folders
# each, the first station ST$first_station (default 01): recording k of a
# station lies in visit folder k / per_visit + 1 and starts at hour (hourly,
# $3 = hour) or minute ($3 = minute) k % per_visit of that visit's month. The
# remaining arguments are ruvagen options.
generate() {
  local dir=$1 n=$2 step=$3
  shift 3
  [ -f "$dir/.done" ] && return
  rm -rf "$dir"
  echo "Writing $n recordings into $dir"
  local per_visit=$(((n + stations * visits - 1) / (stations * visits)))
  local i s k v t day month list=$dir.list first=${first_station:-1}
  for ((s = first; s < first + stations; s++)); do
    for ((v = 1; v <= visits; v++)); do mkdir -p "$dir/$(printf 'ST%02d/visit%d' "$s" "$v")"; done
  done
  # printf -v: no subshell per recording.
  for ((i = 0; i < n; i++)); do
    printf -v s %02d $((i % stations + first))
    k=$((i / stations))
    v=$((k / per_visit + 1))
    t=$((k % per_visit))
    printf -v month %02d $((2 + v))
    if [ "$step" = hour ]; then
      printf -v day %02d $((t / 24 + 1))
      printf -v t '%02d:00:00' $((t % 24))
    else
      printf -v day %02d $((t / 1440 + 1))
      printf -v t '%02d:%02d:00' $((t / 60 % 24)) $((t % 60))
    fi
    printf '%s\0ST%s\0%s\0' "$dir/ST$s/visit$v/r$i.rvd" "$s" "2026-$month-${day}T$t"
  done >"$list"
  # The ruvagen options reach each sh through the environment (they hold no
  # spaces).
  GEN_OPTS="$*" xargs -0 -n 3 -P "$cpus" sh -c 'exec "$0" "$1" --station "$2" --start "$3" $GEN_OPTS >/dev/null' \
    "$build/ruvagen" <"$list"
  [ "$(find "$dir" -name '*.rvd' | wc -l)" = "$n" ] || { echo "ruvagen wrote too few recordings into $dir" >&2; exit 2; }
  rm -f "$list"
  touch "$dir/.done"
}


# Makes (once) the campaign $out of $N recordings (default 10,000) of 4
# channels, their SOURCE files in $camp: 20 stations, one recording an hour
# each. One recording is converted for real; the database is then filled
# with copies of its rows (its wfdisc lines and quality figures) by sqlite3,
# shifted in time and named after their station, one in a hundred failed and
# one in a hundred deleted from its SOURCE. Sets $n, $runs ($RUNS, default
# 10), $camp and $out; tells what the database holds.
copied_campaign() {
  n=${N:-10000}
  runs=${RUNS:-10}
  camp=cov-campaign-$n
  out=cov-out-$n
  local src
  if [ ! -s "$out/.complete" ]; then
    make_copied_campaign
  fi
  echo "database: $(sqlite3 "$out/keldro.sqlite" 'select count(*) from recordings') recordings," \
    "$(sqlite3 "$out/keldro.sqlite" 'select count(*) from wfdisc') wfdisc lines," \
    "$(sqlite3 "$out/keldro.sqlite" 'select count(*) from quality') quality rows"
}

make_copied_campaign() {
  rm -rf "$camp" "$out"
  mkdir -p "$camp/src"
  "$build/ruvagen" "$camp/r0.rvd" --preset sample --station S00 --blocks 5 --start 2026-03-01T00:00:00 >/dev/null
  "$build/keldro-batch" convert "$camp/r0.rvd" --out "$out" --progress lines >/dev/null
  src=$(cd "$camp/src" && pwd)
  # The SOURCE files the rows name (empty: coverage only looks whether they exist).
  (cd "$src" && seq 1 $((n - 1)) | sed 's/^/r/; s/$/.rvd/' | xargs touch)
  sqlite3 "$out/keldro.sqlite" <<SQL
BEGIN;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO recordings(id, source, rel, outdir, stem, size, mtime_ns, xxh3, status, message, type,
                     converted_at, seconds, formats, warnings)
SELECT 1 + i, '$src/r' || i || '.rvd', 'r' || i || '.rvd', outdir, 'r' || i, size, mtime_ns, xxh3,
     CASE WHEN i % 100 = 50 THEN 'failed' ELSE 'done' END, message, type, converted_at, seconds,
     formats, warnings
FROM k, recordings WHERE recordings.id = 1;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO wfdisc(recording, pos, sta, chan, time, wfid, chanid, jdate, endtime, nsamp, smprate, calib,
                 calper, instype, segtype, datatype, clip, dir, dfile, foff, commid, lddate)
SELECT 1 + i, pos, printf('S%02d', i % 20), chan, time + (i / 20) * 3600.0, NULL, chanid, jdate,
     endtime + (i / 20) * 3600.0, nsamp, smprate, calib, calper, instype, segtype, datatype, clip, dir,
     dfile, foff, commid, lddate
FROM k, wfdisc WHERE wfdisc.recording = 1;
-- Quality figures: the day moves with the recording (the first starts at midnight).
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n - 1)
INSERT INTO quality(recording, pos, day, samples, min, max, sum, sumsq, clipped, flat)
SELECT 1 + i, pos, day + (i / 20) * 3600 / 86400, samples, min, max, sum, sumsq, clipped, flat
FROM k, quality WHERE quality.recording = 1;
COMMIT;
SQL
  # One in a hundred deleted from its SOURCE.
  for i in $(seq 99 100 $((n - 1))); do rm -f "$src/r$i.rvd"; done
  touch "$out/.complete"
}

# The layout of bench/campaign.sh's campaigns, from the environment: cpus,
# count, channels, rate, stations and visits, the channel list chans and the
# folder name large of part A's hourly recordings.
campaign_layout() {
  cpus=${CPUS:-$(nproc)}
  count=${COUNT:-10000}
  channels=${CHANNELS:-3}
  rate=${RATE:-4}
  stations=${STATIONS:-20}
  visits=${VISITS:-5}
  chans=$(seq -s, 0 $((channels - 1)))
  large=large-$count-$channels-$rate-$stations-$visits
}

# The first line where the files $1 and $2 differ, and how many lines differ
# in all; $3 and $4 name the two runs (default "clean run", "this step").
first_diff() {
  python3 - "$1" "$2" "${3:-clean run}" "${4:-this step}" <<'PY'
import sys
a = open(sys.argv[1], "rb").read().split(b"\n")
b = open(sys.argv[2], "rb").read().split(b"\n")
label_a, label_b = sys.argv[3], sys.argv[4]
n = sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b))
i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
show = lambda l, i: l[i].rstrip(b"\r").decode(errors="replace") if i < len(l) else "(end of file)"
print(f"{n} lines differ, first line {i + 1}: {label_a} [{show(a, i)}], {label_b} [{show(b, i)}]")
PY
}

# A checksum of every file below the folder $1 but the databases and the
# staging folder, one line each, in name order (the remaining arguments:
# more find tests, such as paths to leave aside). One xxhsum at a time:
# those run at once mix their lines. The line xxhsum clears on standard
# error is dropped; its messages stay.
sums() {
  local dir=$1
  shift
  (cd "$dir" && find . -path ./.keldro-staging -prune -o -type f ! -name 'keldro*.sqlite*' "$@" -print0 |
    xargs -0 -r xxhsum -H3 2> >(sed 's/\r *\r//g; /^$/d' >&2) | sort)
}
