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
# (MiB), the most files it held open at once (its /proc/PID/fd, sampled
# every 20 ms) and its exit status; a failing command does not end the
# script.
watched() {
  local out=$1
  shift
  /usr/bin/time -v -o time.txt "$@" </dev/null >"$out" &
  local pid=$! most=0 kids kid fds rc=0
  while kill -0 "$pid" 2>/dev/null; do
    kids=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
    for kid in $kids; do
      fds=("/proc/$kid/fd/"*)
      [ ${#fds[@]} -gt "$most" ] && most=${#fds[@]}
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

# Writes $2 recordings into the folder $1 (kept once complete) for
# $stations station folders of $visits visit subfolders each, $cpus at a
# time (set by the caller; bench/campaign.sh's layout): recording k of a
# station lies in visit folder k / per_visit + 1 and starts at hour
# (hourly, $3 = hour) or minute ($3 = minute) k % per_visit of that visit's
# month. The remaining arguments are ruvagen options.
generate() {
  local dir=$1 n=$2 step=$3
  shift 3
  [ -f "$dir/.done" ] && return
  rm -rf "$dir"
  echo "Writing $n recordings into $dir"
  local per_visit=$(((n + stations * visits - 1) / (stations * visits)))
  local i s k v t day month list=$dir.list
  for ((s = 1; s <= stations; s++)); do
    for ((v = 1; v <= visits; v++)); do mkdir -p "$dir/$(printf 'ST%02d/visit%d' "$s" "$v")"; done
  done
  # printf -v: no subshell per recording.
  for ((i = 0; i < n; i++)); do
    printf -v s %02d $((i % stations + 1))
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
