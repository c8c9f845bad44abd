#!/usr/bin/env bash
# Times keldro-batch coverage of a campaign database of N recordings
# (default 10,000) of 4 channels: 20 stations, one recording an hour each.
# One recording is converted for real; the database is then filled with
# copies of its rows by sqlite3 (copied_campaign in bench/lib.sh: shifted in
# time, named after their station),
# one in a hundred failed and one in a hundred deleted from its SOURCE.
#
# Usage: bench/coverage.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: N (recordings, default 10000), RUNS (default 10).
# Needs /usr/bin/time (bench/lib.sh installs it through scripts/deps) and
# sqlite3; uses hyperfine when it is installed.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen

copied_campaign
"$build/keldro-batch" coverage "$out" --out "$out/coverage.png" 2>&1
read -r cov_s cov_mb < <(timed "$build/keldro-batch" coverage "$out" --out "$out/coverage.png")
echo "coverage: ${cov_s} s, peak ${cov_mb} MiB (/usr/bin/time, one run; $work/$out/coverage.png)"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$runs" "$build/keldro-batch coverage $out --out $out/coverage.png"
fi
