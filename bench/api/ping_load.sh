#!/usr/bin/env bash
# Load comparison of the API's anonymous ping with nginx answering the same
# body and headers (nginx adds its Server, Date and Connection fields), both
# on 127.0.0.1 and the same cores, driven by wrk over keep-alive connections.
# For each connection count the two servers take turns (ours, nginx, ours,
# nginx), so that both meet the same load on a shared machine; the figures
# are the sums of each one's turns.
#
#   bench/api/ping_load.sh [build dir] [seconds per turn] [connection counts...]
#   bench/api/ping_load.sh build 5 10 100 1000
#
# With BEFORE set to another build of bench_api_ping_server (say, of the
# previous commit), that one takes turns too, between ours and nginx.
#
# Needs nginx and wrk (scripts/bootstrap installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
SECS="${2:-5}"
shift $(( $# > 2 ? 2 : $# ))
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(10 100 1000)
SERVER="$BUILD/bench/bench_api_ping_server"
[ -x "$SERVER" ] || { echo "build $SERVER first (cmake --build $BUILD --target bench_api_ping_server)" >&2; exit 1; }
command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] || { echo "needs wrk and nginx (scripts/bootstrap)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

TMP="$(mktemp -d)"
OURS_PID="" NGINX_PID="" BEFORE_PID=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [ -n "$OURS_PID" ] && wait "$OURS_PID" 2>/dev/null || true
  [ -n "$BEFORE_PID" ] && wait "$BEFORE_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# Our server: prints its port, serves until its standard input ends.
mkfifo "$TMP/in"
"$SERVER" < "$TMP/in" > "$TMP/port" &
OURS_PID=$!
exec 3>"$TMP/in"
for _ in $(seq 100); do [ -s "$TMP/port" ] && break; sleep 0.05; done
OURS_PORT="$(head -1 "$TMP/port")"
BEFORE_PORT=""
if [ -n "${BEFORE:-}" ]; then
  mkfifo "$TMP/bin"
  # Without ours' end of its input, so that ours sees it end.
  "$BEFORE" < "$TMP/bin" > "$TMP/bport" 3>&- &
  BEFORE_PID=$!
  exec 4>"$TMP/bin"
  for _ in $(seq 100); do [ -s "$TMP/bport" ] && break; sleep 0.05; done
  BEFORE_PORT="$(head -1 "$TMP/bport")"
fi
URL_PATH=/api/v1/bench/ping

# nginx with the same answer.
NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
CSP="default-src 'self'; connect-src https://*.norvel.io 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:"
mkdir -p "$TMP/nginx"
cat > "$TMP/nginx.conf" <<CONF
worker_processes $(( $(nproc) < 8 ? $(nproc) : 8 ));
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  default_type "text/plain; charset=utf-8";
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = $URL_PATH {
      add_header Referrer-Policy "no-referrer" always;
      add_header X-Content-Type-Options "nosniff" always;
      add_header X-Frame-Options "deny" always;
      add_header X-XSS-Protection "1; mode=block" always;
      add_header X-DNS-Prefetch-Control "off" always;
      add_header Content-Security-Policy "$CSP" always;
      return 200 "Pong.\n";
    }
  }
}
CONF
/usr/sbin/nginx -c "$TMP/nginx.conf" -p "$TMP/nginx" -e "$TMP/nginx/error.log" 3>&- 4>&- &
NGINX_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT$URL_PATH" >/dev/null && break; sleep 0.05; done

echo "ours:  $(curl -s "http://127.0.0.1:$OURS_PORT$URL_PATH" | od -c | head -1)"
echo "nginx: $(curl -s "http://127.0.0.1:$NGINX_PORT$URL_PATH" | od -c | head -1)"
echo "load before: $(uptime)"

# One wrk turn: requests, non-2xx answers, socket errors (connect read write timeout).
turn() {
  local port=$1 conns=$2 threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$conns" -d"${SECS}s" "http://127.0.0.1:$port$URL_PATH" > "$TMP/wrk.out" 2>&1 || true
  python3 - "$TMP/wrk.out" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
req = re.search(r'(\d+) requests in', t)
non2xx = re.search(r'Non-2xx or 3xx responses: (\d+)', t)
sock = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', t)
errs = sum(int(x) for x in sock.groups()) if sock else 0
print(req.group(1) if req else 0, non2xx.group(1) if non2xx else 0, errs)
PY
}

printf '%-6s %12s %12s %7s %16s %16s' conns "ours req/s" "nginx req/s" ratio "ours non2xx/err" "nginx non2xx/err"
[ -n "$BEFORE_PORT" ] && printf ' %12s %7s %16s' "before req/s" ratio "before non2xx/err"
printf '\n'
for c in "${COUNTS[@]}"; do
  on=0 oe=0 os=0 nn=0 ne=0 ns=0 bn=0 be=0 bs=0
  for _ in 1 2; do
    read -r a b d < <(turn "$OURS_PORT" "$c"); on=$((on+a)); oe=$((oe+b)); os=$((os+d))
    if [ -n "$BEFORE_PORT" ]; then
      read -r a b d < <(turn "$BEFORE_PORT" "$c"); bn=$((bn+a)); be=$((be+b)); bs=$((bs+d))
    fi
    read -r a b d < <(turn "$NGINX_PORT" "$c"); nn=$((nn+a)); ne=$((ne+b)); ns=$((ns+d))
  done
  python3 -c "
c,on,nn,bn,s=$c,$on,$nn,$bn,2*$SECS
line='%-6d %12.0f %12.0f %7.2f %16s %16s' % (c, on/s, nn/s, (on/nn if nn else 0), '$oe/$os', '$ne/$ns')
if '$BEFORE_PORT': line += ' %12.0f %7.2f %16s' % (bn/s, (bn/nn if nn else 0), '$be/$bs')
print(line)"
done
echo "load after:  $(uptime)"
