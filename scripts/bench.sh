#!/usr/bin/env bash
# Runs the benchmarks on a private Xvfb display and prints their figures.
set -euo pipefail
BUILD="${1:-build}"
COMPANION="${2:-}"
. "$(dirname "$0")/xvfb.sh"
. "$(dirname "$0")/postgres.sh"
for bench in "$BUILD"/bench/*_bench; do
    echo "== $(basename "$bench")"
    "$bench"
done
if [ -n "$COMPANION" ]; then
    echo "== desktop"
    MIBO_SERVICE_URL=http://127.0.0.1:18787 python3 "$(dirname "$0")/../bench/desktop.py" "$COMPANION"
fi
if [ -x "$BUILD/mibo-service" ]; then
    echo "== service load"
    python3 "$(dirname "$0")/../bench/service_load.py" "$BUILD/mibo-service" "$MIBO_TEST_POSTGRES"
fi
