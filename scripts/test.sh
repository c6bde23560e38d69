#!/usr/bin/env bash
# Runs every test through CTest on a private Xvfb display, then stops it. The end-to-end
# tests start displays (and openbox) of their own.
set -euo pipefail
BUILD="${1:-build}"

fd_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$fd_file"' EXIT
for _ in $(seq 1 100); do
    [ -s "$fd_file" ] && break
    sleep 0.05
done
[ -s "$fd_file" ] || { echo "test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$fd_file")"

ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
