#!/usr/bin/env bash
# Times keldro-batch plot of a day of 16 channels at 250 Hz (i4, about
# 1.3 GiB of sample files, 346 M samples) against reading the same sample
# files once with cat to /dev/null, one run each, with peak memory.
#
# Usage: bench/plot.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: HOURS (default 24). Both commands find the files in the page
# cache when they fit in memory (the conversion just wrote them and cat runs
# first); otherwise both read them from the disk.
set -euo pipefail

hours=${HOURS:-24}
. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
# 16 channels x 250 Hz x 2 bytes a sample = 8000 bytes a second in the recording.
rec=plot${hours}h.rvd
[ -s "$rec" ] || "$build/ruvagen" "$rec" --preset bench --size-mib $((hours * 3600 * 8000 / 1048576 + 1))
out=plot${hours}h
[ -s "$out/${rec%.rvd}.wfdisk" ] || "$build/keldro-batch" convert "$rec" --out "$out" --progress lines >/dev/null
wfd=$out/${rec%.rvd}.wfdisk


# The sample files: every output of the recording but its wfdisc file.
stem=${rec%.rvd}
files=()
for f in "$out/$stem".*; do
  case $f in *.wfdisk | *.png) ;; *) files+=("$f") ;; esac
done
bytes=$(du -cb "${files[@]}" | tail -1 | cut -f1)
# GNU cat may hand the bytes to /dev/null inside the kernel without reading
# them into memory; the second one reads every byte through a pipe.
read -r cat_s cat_mb < <(timed sh -c 'cat "$@" >/dev/null' _ "${files[@]}")
read -r pipe_s pipe_mb < <(timed sh -c 'cat "$@" | cat >/dev/null' _ "${files[@]}")
read -r plot_s plot_mb < <(timed "$build/keldro-batch" plot "$wfd" --out "$out/day.png")
echo "sample files:   ${#files[@]} files, $bytes bytes"
echo "cat >/dev/null: ${cat_s} s, peak ${cat_mb} MiB"
echo "cat | cat:      ${pipe_s} s, peak ${pipe_mb} MiB"
echo "plot:           ${plot_s} s, peak ${plot_mb} MiB ($out/day.png)"
python3 -c "print(f'ratio plot / cat >/dev/null: {$plot_s / $cat_s:.2f}x, plot / cat | cat: {$plot_s / $pipe_s:.2f}x')"
