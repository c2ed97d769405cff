#!/usr/bin/env bash
# Requests per second of the local server for GET /api/config and GET /manifest.json, one connection per request
# (the server closes every connection), measured with wrk against Tarnwick and, in the same run, against nginx serving
# the same bytes on the next port with one worker. Prints both rates and Tarnwick's share of nginx's.
#   bench/server_wrk.sh <path to the tarnwick binary> [seconds=10] [connections=50]
# Port 19842 must be free (run it in a private network namespace if need be: unshare -n, then ip link set lo up).
set -euo pipefail
binary="$(realpath "$1")"
seconds="${2:-10}"
connections="${3:-50}"
work="$(mktemp -d)"
app_pid=""
nginx_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
mkdir -p "$work/home" "$work/www/api" "$work/nginx"
HOME="$work/home" "$binary" >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:19842/manifest.json && break; sleep 0.1; done
curl -sf http://127.0.0.1:19842/api/config -o "$work/www/api/config"
curl -sf http://127.0.0.1:19842/manifest.json -o "$work/www/manifest.json"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:19843;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:19843/manifest.json && break; sleep 0.1; done
cmp <(curl -s http://127.0.0.1:19842/api/config) <(curl -s http://127.0.0.1:19843/api/config)

rate() {
  wrk -t1 -c"$connections" -d"${seconds}s" -H "Connection: close" "$1" | awk '/Requests\/sec/ {print $2}'
}
for path in /api/config /manifest.json; do
  tarnwick_rate=$(rate "http://127.0.0.1:19842$path")
  nginx_rate=$(rate "http://127.0.0.1:19843$path")
  ratio=$(awk -v a="$tarnwick_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }')
  printf '%-16s tarnwick %10s req/s   nginx %10s req/s   ratio %s\n' "$path" "$tarnwick_rate" "$nginx_rate" "$ratio"
done
