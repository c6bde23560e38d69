#!/usr/bin/env bash
# Runs the tests of an AddressSanitizer + UndefinedBehaviorSanitizer build (unit tests and the
# end-to-end suites, which start that build's mibo), then the ThreadSanitizer tests of the
# ordinary test build, on a private Xvfb display and beside a private PostgreSQL.
set -euo pipefail
SAN_BUILD="${1:-build-sanitize}"
TEST_BUILD="${2:-build-test}"
. "$(dirname "$0")/xvfb.sh"
. "$(dirname "$0")/postgres.sh"

# No leak checking: Mesa's software renderer keeps blocks at exit that are allocated from its
# JIT-compiled code, whose frames have no names to suppress them by, so every program with a
# window would fail. Memory that grows while running shows in `make soak` instead.
export ASAN_OPTIONS="detect_leaks=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The instrumented companion draws and steps several times slower: the end-to-end scenes give
# it that much longer before they decide a click was missed.
export MIBO_E2E_SLOW=3
# The desktop scenes (window managers, compositors, monitors, a GTK program, a full-screen
# program kept in front for a while) test how the companion meets other programs, which the
# plain test run covers; under the sanitizers they would take a quarter of CI's time for little
# the other scenes do not already exercise, and the memory the away scene reads means nothing
# beside AddressSanitizer's quarantine of freed blocks. The service's scenes (the real service,
# Chromium and the bridges' fakes) run one after another like every scene; the service's own
# code meets the sanitizers in its unit tests, every route against both stores. The looks
# scene judges pictures on the screen and the README's animation in a browser; the choice of
# picture behind them meets the sanitizers in the companion's unit tests. The Wayland scenes are
# left to the plain test run too, for CI's time, and so are the idle scenes (they count wakes
# and CPU, which the instrumented build does not show as they are) and the overlay's scenes
# (which clicks the X server lets through: the window system's doing, not the companion's
# memory); the scenes of the mascot, the menus, the blocks, the chat and the hostile service
# run here.
ctest --test-dir "$SAN_BUILD" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" \
    -E '^e2e\.test_(desktops|away|service|service_bridges|looks|wayland|idle|overlay)$'
ctest --test-dir "$TEST_BUILD" --output-on-failure -R '_thread_tests$'
