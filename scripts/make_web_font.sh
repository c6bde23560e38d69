#!/usr/bin/env bash
# Makes the service pages' font, assets/web/neodgm-latin.woff2: the companion's pixel font cut
# down to Latin letters and common signs (5 MB whole, with every Hangul syllable, is too much
# for a phone to fetch for one page; other scripts fall back to the browser's own fonts).
# Needs Debian's python3-fonttools and python3-brotli.
#
#     bash scripts/make_web_font.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
/usr/bin/python3 -m fontTools.subset "$ROOT/assets/neodgm.ttf" \
    --unicodes="U+0020-007E,U+00A0-017F,U+2010-2027,U+2030-203A,U+20AC,U+2122,U+2190-2193,U+2665,U+2764" \
    --layout-features='*' --flavor=woff2 --output-file="$ROOT/assets/web/neodgm-latin.woff2"
