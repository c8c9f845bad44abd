#!/usr/bin/env bash
# Times the miniSEED writing of a 512 MiB recording against its CSS
# conversion, one run each, with peak memory: keldro-batch convert
# --format css, then --format both into a fresh OUTROOT; the miniSEED part
# is the difference.
#
# Usage: bench/mseed.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: SIZE (MiB, default 512).
set -euo pipefail

size=${SIZE:-512}
. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen
# The bench preset's channel names (CH00..) are too long for SEED channel
# codes; these are C00..C15.
rec=mseed$size.rvd
names=()
for c in $(seq 0 15); do names+=(--name "$c=C$(printf %02d "$c")"); done
[ -s "$rec" ] || "$build/ruvagen" "$rec" --preset bench --size-mib "$size" "${names[@]}"


rm -rf css both
sync
read -r css_s css_mb < <(timed "$build/keldro-batch" convert "$rec" --out css --progress lines)
sync
read -r both_s both_mb < <(timed "$build/keldro-batch" convert "$rec" --out both --format both --network XX \
  --progress lines)
sync
stem=${rec%.rvd}
in_bytes=$(stat -c %s "$rec")
ms_bytes=$(stat -c %s "both/$stem.mseed")
echo "recording:           $rec, $in_bytes bytes"
echo "convert --format css:  ${css_s} s, peak ${css_mb} MiB"
echo "convert --format both: ${both_s} s, peak ${both_mb} MiB, $ms_bytes bytes of miniSEED"
python3 -c "print(f'miniSEED writing: {$both_s - $css_s:.3f} s, {($both_s - $css_s) / $css_s:.2f}x the CSS conversion')"
