#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for the given number of seconds each, starting
# from the committed seed corpus (tests/fuzz/corpus/<target>, never written to), on a private
# Xvfb display. Prints executions and findings per target; exits non-zero on any finding.
# A finding's input is kept in <build>/findings/ to be added to the corpus once fixed.
set -euo pipefail
FUZZ_BUILD="${1:-build-fuzz}"
SECONDS_EACH="${2:-60}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$(dirname "$0")/xvfb.sh"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$FUZZ_BUILD/findings"
failed=0 passed=0
for exe in "$FUZZ_BUILD"/tests/fuzz/fuzz_*; do
    target="$(basename "$exe")"; target="${target#fuzz_}"
    work="$(mktemp -d)"
    log="$FUZZ_BUILD/findings/$target.log"
    status=0
    "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$FUZZ_BUILD/findings/$target-" "$work" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    found="$(ls "$FUZZ_BUILD/findings" | grep -c "^$target-" || true)"
    rm -rf "$work"
    if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
        failed=$((failed + 1))
        echo "fuzz $target: ${runs:-?} executions, FINDING (exit $status): see $log"
        grep -m 5 -E "ERROR|finding|SUMMARY" "$log" || true
    else
        passed=$((passed + 1))
        echo "fuzz $target: ${runs:-?} executions in ${SECONDS_EACH} s, no findings"
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
