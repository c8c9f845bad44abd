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
