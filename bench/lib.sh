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
