#!/usr/bin/env bash
# Static-file throughput of the studio server, side by side with nginx serving the same
# bytes on loopback. Not part of the test run.
#
#   bash bench/static-throughput.sh
#
# Installs wrk, nginx-light and curl if missing (scripts/setup.sh), builds the linux preset,
# starts build/linux/studio-serve and an nginx of its own on 127.0.0.1, then runs wrk
# (keep-alive, 2 threads, 64 connections, 10 s) against each server for the page
# (studioPrefix, i.e. index.html) and for vendor/three.module.min.js, alternating the
# servers, and prints requests per second and the ratio studio/nginx. Target: >= 1.0.
# Each pair is run QS_BENCH_ROUNDS times (default 3), alternating studio and nginx; the
# table shows the best run of each (on a shared machine the other programs' load makes
# single runs swing by tens of percent) and the wrk figures of every run follow it.
#
# Environment: QS_BENCH_DURATION (default 10s), QS_BENCH_CONNECTIONS (64),
# QS_BENCH_THREADS (2), QS_BENCH_ROUNDS (3), QS_BUILD_DIR (default build/linux),
# QS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

duration=${QS_BENCH_DURATION:-10s}
connections=${QS_BENCH_CONNECTIONS:-64}
threads=${QS_BENCH_THREADS:-2}
rounds=${QS_BENCH_ROUNDS:-3}
build=${QS_BUILD_DIR:-$root/build/linux}

bash scripts/setup.sh wrk nginx-light curl >&2
if [ -z "${QS_BENCH_NO_BUILD:-}" ]; then
  bash scripts/build.sh linux >&2
fi

work=$(mktemp -d /tmp/qs-bench.XXXXXX)
studio_pid=""
nginx_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$studio_pid" ]; then kill "$studio_pid" 2>/dev/null || true; wait "$studio_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the studio: its standard input is a pipe that this script holds open -------------
mkfifo "$work/studio-in"
"$build/studio-serve" "$work/data" <"$work/studio-in" >"$work/studio-url" 2>"$work/studio-err" &
studio_pid=$!
exec 3>"$work/studio-in"
for _ in $(seq 100); do
  [ -s "$work/studio-url" ] && break
  sleep 0.05
done
studio_url=$(head -n 1 "$work/studio-url")
[ -n "$studio_url" ] || { echo "studio-serve did not start:" >&2; cat "$work/studio-err" >&2; exit 1; }

# --- nginx with the same bytes, the same types and the same extra headers ---------------
mkdir -p "$work/www/vendor" "$work/nginx"
curl -sf -o "$work/www/index.html" "$studio_url"
curl -sf -o "$work/www/vendor/three.module.min.js" "${studio_url}vendor/three.module.min.js"
cmp -s "$work/www/vendor/three.module.min.js" node_modules/three/build/three.module.min.js ||
  { echo "the studio's three.module.min.js differs from node_modules" >&2; exit 1; }
chmod -R a+rX "$work"

user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
start_nginx() {  # start_nginx PORT
  cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 15s;
  server_tokens off;
  types { text/html html; text/javascript js; }
  default_type application/octet-stream;
  charset utf-8;
  charset_types text/html text/javascript;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    root $work/www;
    add_header Cache-Control no-store;
    add_header Referrer-Policy no-referrer;
    add_header X-Content-Type-Options nosniff;
    add_header X-Frame-Options DENY;
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>>"$work/nginx/start.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -sf -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; return 1; fi
    sleep 0.1
  done
  return 1
}
nginx_url=""
for port in $(shuf -i 20000-60000 -n 20); do
  if start_nginx "$port"; then nginx_url="http://127.0.0.1:$port/"; break; fi
done
[ -n "$nginx_url" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/start.log" "$work/nginx/error.log" >&2 || true; exit 1; }
curl -sf "${nginx_url}" | cmp -s - "$work/www/index.html" || { echo "nginx serves other bytes" >&2; exit 1; }

# --- wrk ---------------------------------------------------------------------------------
rps() {  # rps URL -> requests per second
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  echo "$out" >>"$work/wrk.log"
  if echo "$out" | grep -q "Non-2xx"; then echo "non-2xx answers from $1" >&2; echo "$out" >&2; exit 1; fi
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}
best() { printf '%s\n' "$@" | sort -g | tail -n 1; }

echo "studio: $studio_url"
echo "nginx:  $nginx_url ($(nginx -v 2>&1 | sed 's/.*: //'))"
echo "wrk: $threads threads, $connections connections, $duration, keep-alive; $(nproc) processors"
echo
printf '%-28s %14s %14s %8s\n' "file" "studio req/s" "nginx req/s" "ratio"
status=0
runs=()
for file in "" "vendor/three.module.min.js"; do
  s_runs=() n_runs=()
  for _ in $(seq "$rounds"); do
    s_runs+=("$(rps "${studio_url}${file}")")
    n_runs+=("$(rps "${nginx_url}${file}")")
  done
  s=$(best "${s_runs[@]}")
  n=$(best "${n_runs[@]}")
  ratio=$(awk -v s="$s" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? s / n : 0) }')
  name=${file:-"page (index.html)"}
  printf '%-28s %14.0f %14.0f %8s\n' "$name" "$s" "$n" "$ratio"
  runs+=("$name: studio ${s_runs[*]}; nginx ${n_runs[*]}")
  awk -v r="$ratio" 'BEGIN { exit !(r < 1.0) }' && status=1
done
echo
echo "every run (req/s):"
printf '  %s\n' "${runs[@]}"
echo
if [ "$status" = 0 ]; then echo "target met: studio/nginx >= 1.0 for both files"; else echo "target missed: studio/nginx < 1.0"; fi
