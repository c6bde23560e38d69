#!/usr/bin/env bash
# Installs everything mibo needs to build, run and be tested on a Debian machine.
#
#  - Debian packages: installed with apt-get (through sudo when not root), only the missing ones.
#  - raylib (>= 5.5) and GLFW (>= 3.4): Debian bookworm has no raylib and only GLFW 3.3, so when the
#    system has no suitable raylib they are built from the source packages of a newer Debian release
#    into .deps/prefix (git-ignored). The sources come through `apt-get source` with a private apt
#    configuration whose mirror is read from this machine's own apt sources, so apt verifies the
#    signed indexes and the tarball hashes exactly as it does for ordinary installs.
#  - The layer-shell protocol's XML (the Wayland overlay is a layer surface) and the virtual pointer's:
#    no bookworm package installs them, so they are taken from wlroots' source package the same way,
#    into .deps/protocols.
#
# Idempotent: a second run finds everything in place and does nothing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/.deps"
PREFIX="$DEPS/prefix"

say() { printf 'deps: %s\n' "$*"; }
die() { printf 'deps: error: %s\n' "$*" >&2; exit 1; }

SUDO=""
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || die "not root and no sudo: install the packages listed in scripts/deps.sh by hand"
    SUDO="sudo"
fi

# Build and runtime libraries, then what the tests and benchmarks drive.
PACKAGES=(
    build-essential cmake pkg-config xz-utils
    libcurl4-openssl-dev nlohmann-json3-dev libxcb1-dev
    libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev libcli11-dev libssl-dev libboost-dev libpqxx-dev libunistring-dev postgresql
    libx11-dev libxext-dev libsm-dev libice-dev libxrandr-dev libxinerama-dev libxcursor-dev libxi-dev libgl-dev libgl1-mesa-dri
    libgtest-dev libbenchmark-dev
    xvfb xauth openbox xcompmgr xdotool wmctrl x11-utils x11-xserver-utils imagemagick xterm
    xserver-xephyr fluxbox xfwm4 dbus picom gtk-3-examples
    python3 curl openssl chromium chromium-driver
    libbox2d-dev libchipmunk-dev xpenguins wrk nginx-light apache2-utils
    python3-fonttools python3-brotli
    clang libclang-rt-14-dev
    debootstrap file systemd
    libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev libegl-dev libegl-mesa0
    sway swaybg grim foot wtype
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- raylib and GLFW, the layer-shell XML ----------------------------------------------------

have_system_raylib() {
    pkg-config --exists 'raylib >= 5.5' 2>/dev/null && pkg-config --exists 'glfw3 >= 3.4' 2>/dev/null
}

need_raylib=1
if have_system_raylib; then
    say "system raylib $(pkg-config --modversion raylib) found"
    need_raylib=0
elif [ -f "$PREFIX/.complete" ]; then
    need_raylib=0
fi
# The overlay's layer-shell, and the virtual pointer its test moves (a headless compositor has no
# pointer of its own, so no client would hear of one).
WLR_PROTOCOLS=(wlr-layer-shell-unstable-v1 wlr-virtual-pointer-unstable-v1)
need_protocols=0
for protocol in "${WLR_PROTOCOLS[@]}"; do
    [ -f "$DEPS/protocols/$protocol.xml" ] || need_protocols=1
done
if [ "$need_raylib" = 0 ] && [ "$need_protocols" = 0 ]; then
    exit 0
fi

. "$ROOT/scripts/mirror.sh"
mirror="$(find_mirror | head -n 1)"
[ -n "$mirror" ] || die "no apt source for '$codename' found in /etc/apt; cannot fetch the source packages"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"

APTDIR="$DEPS/apt"
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$DEPS/src"
cat >"$APTDIR/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror trixie main
deb-src [signed-by=$keyring] $mirror sid main
EOF
APT_OPTS=(
    -o "Dir::Etc::SourceList=$APTDIR/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$APTDIR/lists"
    -o "Dir::Cache=$APTDIR/cache"
    -o "Debug::NoLocking=1"
)
# As root apt drops to its sandbox user for downloads, which cannot write into this folder.
[ "$(id -u)" = 0 ] && APT_OPTS+=(-o "APT::Sandbox::User=root")

say "fetching source packages with apt"
apt-get "${APT_OPTS[@]}" -qq update
# The newest release first; a mirror may not carry every version its index names, so fall back.
fetch_source() { # $1: source package; the rest: suites to try in order
    local pkg="$1" suite; shift
    for suite in "$@"; do
        if (cd "$DEPS/src" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg/$suite" >/dev/null 2>&1); then
            return 0
        fi
    done
    die "could not fetch the source package $pkg from any of: $*"
}

if [ "$need_protocols" = 1 ]; then
    # wlroots carries the protocols' reference copies; only those files are kept.
    fetch_source wlroots trixie sid
    tarball="$(ls "$DEPS/src"/wlroots_*.orig.tar.* | sort -V | tail -n 1)"
    mkdir -p "$DEPS/protocols"
    for protocol in "${WLR_PROTOCOLS[@]}"; do
        xml="$DEPS/protocols/$protocol.xml"
        tar -xOf "$tarball" --wildcards "*/protocol/$protocol.xml" >"$xml.part"
        [ -s "$xml.part" ] || die "wlroots' source has no $protocol.xml"
        mv "$xml.part" "$xml"
    done
    rm -f "$DEPS/src"/wlroots_*
    say "wlroots' protocols in $DEPS/protocols"
fi
[ "$need_raylib" = 1 ] || exit 0

fetch_source glfw3 trixie sid
fetch_source raylib sid trixie

unpack() { # $1: source package name; prints the unpacked folder
    local tarball dir
    tarball="$(ls "$DEPS/src/$1"_*.orig.tar.* | sort -V | tail -n 1)"
    dir="$DEPS/src/$1-src"
    rm -rf "$dir" && mkdir -p "$dir"
    tar -xf "$tarball" -C "$dir" --strip-components=1
    echo "$dir"
}
glfw_src="$(unpack glfw3)"
raylib_src="$(unpack raylib)"

jobs="$(nproc 2>/dev/null || echo 2)"
say "building GLFW"
cmake -S "$glfw_src" -B "$DEPS/build/glfw" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DGLFW_BUILD_WAYLAND=OFF -DGLFW_BUILD_X11=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF >/dev/null
cmake --build "$DEPS/build/glfw" -j "$jobs" >/dev/null
cmake --install "$DEPS/build/glfw" >/dev/null

say "building raylib"
cmake -S "$raylib_src" -B "$DEPS/build/raylib" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DUSE_EXTERNAL_GLFW=ON -DBUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DPLATFORM=Desktop >/dev/null
cmake --build "$DEPS/build/raylib" -j "$jobs" >/dev/null
cmake --install "$DEPS/build/raylib" >/dev/null

rm -rf "$DEPS/build"
touch "$PREFIX/.complete"
say "GLFW and raylib installed in $PREFIX"
