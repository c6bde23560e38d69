#!/usr/bin/env bash
# Runs the benchmarks on a private Xvfb display and prints their figures.
set -euo pipefail
BUILD="${1:-build}"
fd_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$fd_file"' EXIT
for _ in $(seq 1 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$fd_file")"
for bench in "$BUILD"/bench/*_bench; do
    echo "== $(basename "$bench")"
    "$bench"
done
