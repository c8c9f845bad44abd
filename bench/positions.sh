#!/usr/bin/env bash
# Times keldro-batch validate and report of the campaign database of
# bench/report.sh (N recordings, default 10,000, of 20 stations, one an hour
# each; made by copied_campaign in bench/lib.sh), copied and given a
# position per recording and a station table (site, sitechan, seed_codes):
# station S07 moved 2 km from the middle of the campaign on. Targets:
# validate under 1 s, report under 2 s as bench/report.sh has it.
#
# Usage: bench/positions.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: N (recordings, default 10000), RUNS (default 10).
# Needs /usr/bin/time and sqlite3; uses hyperfine when it is installed.
set -euo pipefail

. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen

copied_campaign
pos=pos-$out
if [ ! -s "$pos/.complete" ]; then
  rm -rf "$pos"
  cp -a "$out" "$pos"
  rm -f "$pos/.complete"
  sqlite3 "$pos/keldro.sqlite" <<SQL
BEGIN;
INSERT INTO block_positions(recording, headers, lat, lon, alt)
SELECT w.recording, 30,
       CASE WHEN w.sta = 'S07' AND w.recording > $n / 2 THEN 45.57 + 0.017987 ELSE 45.5 + 0.01 * substr(w.sta, 2) END,
       7.25, 1200
FROM (SELECT recording, min(sta) AS sta FROM wfdisc GROUP BY recording) w;
WITH s(sta) AS (SELECT DISTINCT sta FROM wfdisc)
INSERT INTO site(sta, ondate, offdate, lat, lon, elev, staname, statype, refsta, dnorth, deast, lddate)
SELECT sta, 2026060, -1, 45.5 + 0.01 * substr(sta, 2), 7.25, 1.2, '-', 'ss', '-', 0, 0, '26-03-01 00:00:00' FROM s;
WITH c(sta, chan) AS (SELECT DISTINCT sta, chan FROM wfdisc)
INSERT INTO sitechan(sta, chan, ondate, chanid, offdate, ctype, edepth, hang, vang, descrip, lddate)
SELECT sta, chan, 2026060, row_number() OVER (ORDER BY sta, chan), -1, 'n', 0, 0, 0, '-', '26-03-01 00:00:00' FROM c;
INSERT INTO seed_codes(chanid, sta, chan, ondate, offdate, net, seedsta, loc, seedchan)
SELECT chanid, sta, chan, 1772323200, NULL, 'XX', sta, '00', '' FROM sitechan;
INSERT OR REPLACE INTO meta(key, value) VALUES('stations_time', 1772323200);
COMMIT;
SQL
  touch "$pos/.complete"
fi
echo "positions: $(sqlite3 "$pos/keldro.sqlite" 'select count(*) from block_positions') recordings"
"$build/keldro-batch" validate "$pos" | head -4 || true
read -r s mb < <(timed "$build/keldro-batch" validate "$pos" || true)
echo "validate: ${s} s, peak ${mb} MiB (/usr/bin/time, one run)"
"$build/keldro-batch" report "$pos" --out "$pos/report.html" 2>&1
read -r s mb < <(timed "$build/keldro-batch" report "$pos" --out "$pos/report.html")
echo "report: ${s} s, peak ${mb} MiB (/usr/bin/time, one run; $(stat -c %s "$pos/report.html") bytes," \
  "$(grep -c '^<tr[^>]*><td class="text">S[0-9]*</td><td class="text">20' "$pos/report.html") rows of positions)"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$runs" -i "$build/keldro-batch validate $pos" \
    "$build/keldro-batch report $pos --out $pos/report.html"
fi
