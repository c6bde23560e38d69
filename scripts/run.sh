#!/usr/bin/env bash
# Starts the companion from BUILD. When it talks to the default local service address and
# nothing answers there, a local mibo-service (SQLite beside it in BUILD) is started first
# and stopped again when the companion exits.
set -euo pipefail
BUILD="${1:-build}"
url="$(sed -n 's/^MIBO_SERVICE_URL:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
answers() { curl -s -o /dev/null --max-time 2 "$url/api/kessacircle"; }

service_pid=""
if [ "$url" = "http://127.0.0.1:8787" ] && [ -x "$BUILD/mibo-service" ] && ! answers; then
    "$BUILD/mibo-service" --listen 127.0.0.1:8787 --db "sqlite:$(cd "$BUILD" && pwd)/mibo-service.db" &
    service_pid=$!
    trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 1 50); do
        answers && break
        kill -0 "$service_pid" 2>/dev/null || { echo "run: mibo-service did not start" >&2; exit 1; }
        sleep 0.1
    done
fi
status=0
"$BUILD/mibo" || status=$?
exit "$status"
