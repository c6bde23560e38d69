#!/usr/bin/env bash
# Runs every test through CTest on a private Xvfb display, then stops it. The end-to-end
# tests start displays (and openbox) of their own.
set -euo pipefail
BUILD="${1:-build-test}"
. "$(dirname "$0")/xvfb.sh"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
