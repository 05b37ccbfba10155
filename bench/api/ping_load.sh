#!/usr/bin/env bash
# Load comparison of the API's anonymous ping with nginx answering the same
# body and headers (nginx adds its Server, Date and Connection fields), both
# on 127.0.0.1 and the same cores, driven by wrk over keep-alive connections.
# The turns come in rounds (ROUNDS, default 2): in each round every count has
# a turn of each server, so that a change in a shared machine's load meets
# all of them alike. The figures are the sums of the rounds, with each
# server's CPU time per request beside its rate.
#
#   [ROUNDS=n] bench/api/ping_load.sh [build dir] [seconds per turn] [connection counts...]
#   bench/api/ping_load.sh build 5 10 100 1000
#
# With BEFORE set to another build of bench_api_ping_server (say, of the
# previous commit), that one takes turns too, between ours and nginx. The
# servers inherit PING_SERVER_TRIM_MS (see ping_server.cpp); a BEFORE that is
# a script running the same server without it shows what the trim costs.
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

# CPU time (user + system, in clock ticks) of a process and its children.
ticks() {
  local t=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] && t=$(( t + $(awk '{print $14 + $15}' "/proc/$p/stat") ))
  done
  echo "$t"
}
HZ="$(getconf CLK_TCK)"

# One wrk turn against a server whose process is pid: requests, non-2xx
# answers, socket errors (connect read write timeout), the server's CPU ticks.
turn() {
  local port=$1 pid=$2 conns=$3 threads=$(( $3 < 4 ? $3 : 4 ))
  local t0; t0=$(ticks "$pid")
  wrk -t"$threads" -c"$conns" -d"${SECS}s" "http://127.0.0.1:$port$URL_PATH" > "$TMP/wrk.out" 2>&1 || true
  local t1; t1=$(ticks "$pid")
  python3 - "$TMP/wrk.out" "$((t1 - t0))" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
req = re.search(r'(\d+) requests in', t)
non2xx = re.search(r'Non-2xx or 3xx responses: (\d+)', t)
sock = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', t)
errs = sum(int(x) for x in sock.groups()) if sock else 0
print(req.group(1) if req else 0, non2xx.group(1) if non2xx else 0, errs, sys.argv[2])
PY
}

# Rounds of turns: in each round every count has a turn of each server, so
# that a change in the machine's load meets all of them alike.
ROUNDS="${ROUNDS:-2}"
declare -A REQ NON ERR CPU
SERVERS=(ours nginx)
declare -A PORT=([ours]="$OURS_PORT" [nginx]="$NGINX_PORT") PID=([ours]="$OURS_PID" [nginx]="$NGINX_PID")
if [ -n "$BEFORE_PORT" ]; then
  SERVERS=(ours before nginx)
  PORT[before]="$BEFORE_PORT" PID[before]="$BEFORE_PID"
fi
for _ in $(seq "$ROUNDS"); do
  for c in "${COUNTS[@]}"; do
    for s in "${SERVERS[@]}"; do
      read -r a b d e < <(turn "${PORT[$s]}" "${PID[$s]}" "$c")
      k="$s,$c"
      REQ[$k]=$(( ${REQ[$k]:-0} + a )) NON[$k]=$(( ${NON[$k]:-0} + b ))
      ERR[$k]=$(( ${ERR[$k]:-0} + d )) CPU[$k]=$(( ${CPU[$k]:-0} + e ))
    done
  done
done

# Per count and server: requests per second, non-2xx/errors, the server's CPU
# microseconds per request; then each server's rate at each count over its
# rate at the one before.
{
  echo "$ROUNDS $SECS $HZ ${SERVERS[*]}"
  echo "${COUNTS[*]}"
  for k in "${!REQ[@]}"; do echo "$k ${REQ[$k]} ${NON[$k]} ${ERR[$k]} ${CPU[$k]}"; done
} | python3 -c '
import sys
lines = sys.stdin.read().split("\n")
rounds, secs, hz, *servers = lines[0].split()
counts = [int(c) for c in lines[1].split()]
d = {}
for l in lines[2:]:
    if l:
        k, r, n, e, t = l.split()
        s, c = k.split(",")
        d[(s, int(c))] = (int(r), int(n), int(e), int(t))
span = int(rounds) * float(secs)
print("%-6s" % "conns" + "".join(" %12s %10s %8s" % (s + " req/s", "non2xx/err", "us/req") for s in servers)
      + "".join(" %10s" % (s + "/nginx") for s in servers if s != "nginx"))
for c in counts:
    line = "%-6d" % c
    for s in servers:
        r, n, e, t = d[(s, c)]
        line += " %12.0f %10s %8.1f" % (r / span, "%d/%d" % (n, e), (t / int(hz) * 1e6 / r) if r else 0)
    for s in servers:
        if s != "nginx":
            nr = d[("nginx", c)][0]
            line += " %10.2f" % (d[(s, c)][0] / nr if nr else 0)
    print(line)
for a, b in zip(counts, counts[1:]):
    print("rate at %d / rate at %d: " % (b, a) + ", ".join(
        "%s %.2f" % (s, d[(s, b)][0] / d[(s, a)][0] if d[(s, a)][0] else 0) for s in servers))
'
echo "load after:  $(uptime)"
