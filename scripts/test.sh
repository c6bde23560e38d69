#!/usr/bin/env bash
# Runs every test through CTest on a private Xvfb display and beside a private PostgreSQL,
# then stops both. The end-to-end tests start displays (and openbox) of their own. Given a
# folder of Debian packages too, installs them into a fresh Debian root and runs them there.
set -euo pipefail
BUILD="${1:-build-test}"
PACKAGES="${2:-}"
. "$(dirname "$0")/xvfb.sh"
. "$(dirname "$0")/postgres.sh"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
if [ -n "$PACKAGES" ]; then
    status=0
    bash "$(dirname "$0")/../tests/install/test_packages.sh" "$PACKAGES" || status=$?
    [ "$status" = 0 ] || [ "$status" = 77 ] || exit "$status"
fi
