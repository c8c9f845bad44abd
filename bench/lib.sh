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
