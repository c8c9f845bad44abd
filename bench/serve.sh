#!/usr/bin/env bash
# keldro-batch serve against a plain static file server (Debian's nginx)
# serving the same data as the export-sds day files, all on 127.0.0.1. The
# campaign is converted with --format both: each recording has its packed
# miniSEED (REC.mseed) beside its CSS files, whose records dataselect sends.
#
#   1. Whole channel-days: every channel's day by dataselect, from 16
#      clients at once, against nginx sending the same day files.
#      Target: wall time at most 1.5 x nginx's.
#   2. A typical event request: a one-minute window of all 90 channels, 16
#      clients at once, REQUESTS times; median and 99th-percentile latency,
#      against nginx sending one file of the same size.
#   3. The server's peak memory (VmHWM) through both: under 128 MiB.
#
# Usage: bench/serve.sh [BUILD_DIR]   (default: build-bench, RelWithDebInfo)
# Environment: STATIONS (default 30), HOURS (of 100 Hz data per channel,
# default 24), REQUESTS (event requests, default 320).
# Needs curl, nginx (nginx-light) and /usr/bin/time; installed through
# scripts/deps, with the package's own service kept from starting.
set -euo pipefail

stations=${STATIONS:-30}
hours=${HOURS:-24}
requests=${REQUESTS:-320}
root_dir=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v nginx >/dev/null; then
  # The package would start its own server on port 80 of every address:
  # keep it from starting anything while it is installed.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  "$root_dir/scripts/deps" nginx-light curl || { rm -f /usr/sbin/policy-rc.d; exit 1; }
  rm -f /usr/sbin/policy-rc.d
fi
"$root_dir/scripts/deps" curl
. "$(dirname "$0")/lib.sh" "${1:-}" keldro-batch ruvagen

camp=serve-campaign-$stations-$hours
out=serve-out-both-$stations-$hours
sds=serve-sds-$stations-$hours
blocks=$((hours * 1800))
if [ ! -s "$camp/.complete" ]; then
  rm -rf "$camp" "$out" "$sds"
  mkdir -p "$camp"
  for i in $(seq 1 "$stations"); do
    "$build/ruvagen" "$camp/s$i.rvd" --station "S$i" --group 100:0,1,2 --stream 0,1,2 --name 0=HHZ --name 1=HHN \
      --name 2=HHE --blocks "$blocks" --start 2026-03-01T00:00:00
  done
  touch "$camp/.complete"
fi
[ -s "$out/keldro.sqlite" ] || "$build/keldro-batch" convert "$camp" --out "$out" --network XX --format both -j 8 >/dev/null
[ -d "$sds" ] || "$build/keldro-batch" export-sds "$out" "$sds" --network XX >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx on 127.0.0.1 with a configuration of its own, serving the SDS files.
nginx_dir=$work/nginx
rm -rf "$nginx_dir"
mkdir -p "$nginx_dir/logs" "$nginx_dir/tmp" "$nginx_dir/html"
nport=$(free_port)
cat >"$nginx_dir/nginx.conf" <<EOF
daemon off;
worker_processes 8;
error_log $nginx_dir/logs/error.log;
pid $nginx_dir/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $nginx_dir/tmp;
  proxy_temp_path $nginx_dir/tmp;
  fastcgi_temp_path $nginx_dir/tmp;
  uwsgi_temp_path $nginx_dir/tmp;
  scgi_temp_path $nginx_dir/tmp;
  server {
    listen 127.0.0.1:$nport;
    root $nginx_dir/html;
    location /sds/ { alias $work/$sds/; }
  }
}
EOF
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" &
nginx_pid=$!
"$build/keldro-batch" serve "$out" --listen 127.0.0.1:0 --network XX --threads 16 --max-connections 64 \
  --log "$work/serve-access.log" >serve.out 2>serve.err &
serve_pid=$!
trap 'kill $serve_pid $nginx_pid 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q /fdsnws/ serve.out 2>/dev/null && break; sleep 0.1; done
sport=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\)\/fdsnws.*/\1/p' serve.out)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.1; done

# The day's URLs of both servers, one per channel.
day=2026-03-01
: >serve-urls.txt
: >nginx-urls.txt
for f in $(cd "$sds" && find . -type f | sort); do
  name=$(basename "$f")  # NET.STA.LOC.CHA.D.YEAR.DOY
  IFS=. read -r net sta loc cha _ <<<"$name"
  echo "http://127.0.0.1:$sport/fdsnws/dataselect/1/query?net=$net&sta=$sta&loc=${loc:---}&cha=$cha&start=${day}T00:00:00&end=2026-03-02T00:00:00" >>serve-urls.txt
  echo "http://127.0.0.1:$nport/sds/${f#./}" >>nginx-urls.txt
done
channels=$(wc -l <serve-urls.txt)

# Runs the URLs of file $1 from 16 clients at once, each answer's time to the
# file $2; prints the wall seconds and the bytes received.
fetch() {
  local t0=$EPOCHREALTIME
  xargs -P 16 -n 1 curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' <"$1" >"$2"
  local t1=$EPOCHREALTIME
  awk -v t="$(python3 -c "print($t1 - $t0)")" '$1 != 200 { bad++ } { bytes += $2 } END { printf "%.3f %d %d\n", t, bytes, bad }' "$2"
}

read -r s_wall s_bytes s_bad < <(fetch serve-urls.txt serve-days.txt)
read -r n_wall n_bytes n_bad < <(fetch nginx-urls.txt nginx-days.txt)

# The event request: one minute of every channel, half way through the data.
from=$(date -u -d "$day 00:00:00 $((hours * 1800)) seconds" +%Y-%m-%dT%H:%M:%S)
to=$(date -u -d "$day 00:00:00 $((hours * 1800 + 60)) seconds" +%Y-%m-%dT%H:%M:%S)
event="http://127.0.0.1:$sport/fdsnws/dataselect/1/query?net=XX&start=$from&end=$to"
curl -s -o "$nginx_dir/html/event.mseed" "$event"
event_bytes=$(stat -c %s "$nginx_dir/html/event.mseed")
for _ in $(seq "$requests"); do echo "$event"; done >serve-event.txt
for _ in $(seq "$requests"); do echo "http://127.0.0.1:$nport/event.mseed"; done >nginx-event.txt
read -r _ _ se_bad < <(fetch serve-event.txt serve-event-times.txt)
read -r _ _ ne_bad < <(fetch nginx-event.txt nginx-event-times.txt)
pct() { awk '{ print $3 }' "$1" | sort -g | awk -v p="$2" '{ v[NR] = $1 } END { i = int(NR * p + 0.999); if (i < 1) i = 1; printf "%.1f", v[i] * 1000 }'; }

hwm=$(sed -n 's/VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$serve_pid/status)
ratio=$(python3 -c "print(f'{$s_wall / $n_wall:.2f}')")
echo "campaign:           $stations stations, $channels channels of $hours h at 100 Hz, converted with --format both"
echo "channel-days:       serve $s_wall s ($s_bytes bytes, $s_bad not 200), nginx $n_wall s ($n_bytes bytes, $n_bad not 200), ratio $ratio (target <= 1.5)"
echo "event (1 min x $channels ch, $event_bytes bytes, $requests requests, 16 clients):"
echo "                    serve median $(pct serve-event-times.txt 0.5) ms, p99 $(pct serve-event-times.txt 0.99) ms ($se_bad not 200)"
echo "                    nginx median $(pct nginx-event-times.txt 0.5) ms, p99 $(pct nginx-event-times.txt 0.99) ms ($ne_bad not 200)"
echo "serve peak memory:  $((hwm / 1024)) MiB (target < 128)"
echo "machine load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
status=0
python3 -c "import sys; sys.exit(0 if $s_wall <= 1.5 * $n_wall else 1)" || { echo "MISSED: channel-days more than 1.5 x nginx"; status=1; }
[ "$hwm" -lt $((128 * 1024)) ] || { echo "MISSED: peak memory"; status=1; }
[ "$s_bad$n_bad$se_bad$ne_bad" = "0000" ] || { echo "MISSED: answers other than 200"; status=1; }
exit $status
