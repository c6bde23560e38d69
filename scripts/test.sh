#!/usr/bin/env bash
# Runs every test through CTest on a private Xvfb display and beside a private PostgreSQL,
# then stops both. The end-to-end tests start displays (and openbox) of their own.
set -euo pipefail
BUILD="${1:-build-test}"
. "$(dirname "$0")/xvfb.sh"
. "$(dirname "$0")/postgres.sh"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
