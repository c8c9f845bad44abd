#!/usr/bin/env bash
# Times keldro-batch coverage of a campaign database of N recordings
# (default 10,000) of 4 channels: 20 stations, one recording an hour each.
# One recording is converted for real; the database is then filled with
# copies of its rows by sqlite3 (shifted in time, named after their station),
# one in a hundred failed and one in a hundred deleted from its SOURCE.
#
# Usage: bench/coverage.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: N (recordings, default 10000), RUNS (default 10).
# Needs /usr/bin/time (bench/lib.sh installs it through scripts/deps) and
# sqlite3; uses hyperfine when it is installed.
set -euo pipefail

n=${N:-10000}
runs=${RUNS:-10}
. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen

camp=cov-campaign-$n
out=cov-out-$n
if [ ! -s "$out/.complete" ]; then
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
COMMIT;
SQL
  # One in a hundred deleted from its SOURCE.
  for i in $(seq 99 100 $((n - 1))); do rm -f "$src/r$i.rvd"; done
  touch "$out/.complete"
fi

echo "database: $(sqlite3 "$out/keldro.sqlite" 'select count(*) from recordings') recordings," \
  "$(sqlite3 "$out/keldro.sqlite" 'select count(*) from wfdisc') wfdisc lines"
"$build/keldro-batch" coverage "$out" --out "$out/coverage.png" 2>&1
read -r cov_s cov_mb < <(timed "$build/keldro-batch" coverage "$out" --out "$out/coverage.png")
echo "coverage: ${cov_s} s, peak ${cov_mb} MiB (/usr/bin/time, one run; $work/$out/coverage.png)"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$runs" "$build/keldro-batch coverage $out --out $out/coverage.png"
fi
