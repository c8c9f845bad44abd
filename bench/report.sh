#!/usr/bin/env bash
# Times keldro-batch report of a campaign database of N recordings (default
# 10,000) of 4 channels, the one bench/coverage.sh times coverage of (made by
# copied_campaign in bench/lib.sh): 20 stations, one recording an hour each,
# its quality figures, one in a hundred failed and one in a hundred deleted
# from its SOURCE. Target: under 2 s.
#
# Usage: bench/report.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: N (recordings, default 10000), RUNS (default 10).
# Needs /usr/bin/time (bench/lib.sh installs it through scripts/deps) and
# sqlite3; uses hyperfine when it is installed.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen

copied_campaign
"$build/keldro-batch" report "$out" --out "$out/report.html" 2>&1
read -r s mb < <(timed "$build/keldro-batch" report "$out" --out "$out/report.html")
echo "report: ${s} s, peak ${mb} MiB (/usr/bin/time, one run; $work/$out/report.html, $(stat -c %s "$out/report.html") bytes)"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$runs" "$build/keldro-batch report $out --out $out/report.html"
fi
