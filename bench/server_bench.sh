#!/usr/bin/env bash
# Requests per second of the HTTP API under wrk (8 connections): GET /health,
# then GET /session with 1,000 stored sessions. The server runs as
# `nimbo serve` on a loopback port with its own settings and session
# directory; nothing of the user's is read or written.
#
#   bench/server_bench.sh [path/to/nimbo] [seconds]
set -euo pipefail

nimbo=${1:-build/bin/nimbo}
secs=${2:-10}
[ -x "$nimbo" ] || { echo "no executable at $nimbo (build it first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
base="http://127.0.0.1:$port"
HOME="$work" NIMBO_CONFIG_CONTENT="{\"session_dir\":\"$work/sessions\",\"snapshot\":false,\
\"server\":{\"hostname\":\"127.0.0.1\",\"port\":$port}}" \
  "$nimbo" serve >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -fs "$base/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$base/health" >/dev/null || { cat "$work/serve.log" >&2; exit 1; }

rps() {  # the Requests/sec figure of one wrk run
  wrk -t2 -c8 -d"${secs}s" "$1" | awk '/Requests\/sec/ { print $2 }'
}

health=$(rps "$base/health")
curl -fs --no-progress-meter -o /dev/null -X POST --parallel --parallel-max 8 \
  "$base/session?[1-1000]" 2>/dev/null
count=$(curl -fs "$base/session" | grep -o '"id":' | wc -l)
sessions=$(rps "$base/session")

printf '%-28s %12s\n' "route" "requests/s"
printf '%-28s %12s\n' "GET /health" "$health"
printf '%-28s %12s\n' "GET /session ($count sessions)" "$sessions"
