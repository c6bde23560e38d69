#!/usr/bin/env bash
# `cmake --install BUILD --prefix P` puts the program under P and an autostart entry whose
# Exec names that program, whatever prefix the build was configured with. Staged under
# DESTDIR, so nothing lands in the real home folder.
set -euo pipefail
BUILD="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
prefix=/opt/mibo-elsewhere
DESTDIR="$stage" cmake --install "$BUILD" --prefix "$prefix" >/dev/null
entry="$(find "$stage" -name mibo.desktop -print -quit)"
[ -n "$entry" ] || { echo "no autostart entry was installed"; exit 1; }
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
echo "installed entry: $entry"
echo "Exec=$exec_line"
case "$exec_line" in
    "$prefix"/*/mibo) ;;
    *) echo "Exec does not name the program under $prefix"; exit 1 ;;
esac
[ -x "$stage$exec_line" ] || { echo "Exec names $exec_line, which was not installed"; exit 1; }
[ -f "$(dirname "$stage$exec_line")/assets/neodgm.ttf" ] || { echo "the assets are not beside the program"; exit 1; }
echo "1 passed, 0 failed"
