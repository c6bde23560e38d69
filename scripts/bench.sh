#!/usr/bin/env bash
# Runs the benchmarks on a private Xvfb display and prints their figures.
set -euo pipefail
BUILD="${1:-build}"
. "$(dirname "$0")/xvfb.sh"
for bench in "$BUILD"/bench/*_bench; do
    echo "== $(basename "$bench")"
    "$bench"
done
