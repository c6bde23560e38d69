#!/usr/bin/env bash
# Runs the tests of an AddressSanitizer + UndefinedBehaviorSanitizer build (unit tests and the
# end-to-end suites, which start that build's mibo), then the ThreadSanitizer tests of the
# ordinary test build, on a private Xvfb display.
set -euo pipefail
SAN_BUILD="${1:-build-sanitize}"
TEST_BUILD="${2:-build-test}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$(dirname "$0")/xvfb.sh"

# Leaks inside the GL driver and the X libraries are theirs, not ours.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$SAN_BUILD" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
ctest --test-dir "$TEST_BUILD" --output-on-failure -R '_thread_tests$'
