#!/usr/bin/env bash
# The Debian packages installed with apt-get into a fresh Debian root (debootstrap, minbase, the
# release this machine runs), and each installed program run there once:
#  - mibo-service as its own user, its database under /var/lib/mibo-service, answering on
#    loopback;
#  - mibo as an ordinary user on this test's X display: its window opens, it finds its assets,
#    keeps config.json in the user's own folder (the installed program's folder is root's),
#    and talks to the service its configuration names.
# Needs root (debootstrap, chroot, bind mounts) and an X display (DISPLAY).
set -euo pipefail
PACKAGES="$(cd "${1:-build-package}" && pwd)"
HERE="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(id -u)" != 0 ]; then
    echo "skipped: installing into a Debian root needs root"
    exit 77
fi
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: the companion needs one"; exit 1; }
companion="$(ls "$PACKAGES"/mibo_*.deb)"
service="$(ls "$PACKAGES"/mibo-service_*.deb)"

root="$(mktemp -d)"
chmod 755 "$root"  # the root of a system: every user walks through it
mounted=()
service_pid=""
cleanup() {
    if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
bind() {
    mkdir -p "$root$1"
    mount --bind "$1" "$root$1"
    mounted+=("$root$1")
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

. "$HERE/scripts/mirror.sh"
mirror="$(find_mirror | head -n 1)"
echo "debootstrap $codename from this machine's own mirror"
debootstrap --variant=minbase "$codename" "$root" "$mirror" >"$root.log" 2>&1 || { tail -20 "$root.log"; exit 1; }
rm -f "$root.log"
bind /proc
bind /dev
bind /tmp/.X11-unix
cp "$companion" "$service" "$root/tmp/"

echo "apt-get install ./$(basename "$companion") ./$(basename "$service")"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "/tmp/$(basename "$companion")" "/tmp/$(basename "$service")" >"$root/tmp/apt.log" 2>&1 ||
    { tail -20 "$root/tmp/apt.log"; exit 1; }

failures=0
check() {  # check DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# The service, as the packaged unit runs it.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
chroot "$root" runuser -u mibo-service -- /usr/bin/mibo-service --listen "127.0.0.1:$port" \
    --db sqlite:/var/lib/mibo-service/chat.db >"$root/tmp/service.log" 2>&1 &
service_pid=$!
answer=""
for _ in $(seq 1 50); do
    answer="$(curl -s "http://127.0.0.1:$port/api/kessacircle" || true)"
    [ -n "$answer" ] && break
    sleep 0.2
done
check "mibo-service answers the live list" [ "$answer" = "[]" ]
check "its database is under /var/lib/mibo-service, the service user's" \
    [ "$(in_root stat -c %U /var/lib/mibo-service/chat.db 2>/dev/null)" = mibo-service ]
check "its systemd unit runs it as its own user" grep -q '^User=mibo-service' "$root/usr/lib/systemd/system/mibo-service.service"
# Every hardening line is one this machine's systemd knows (an unknown key is only warned of, and
# ignored: a misspelt line would leave the service unguarded). The program it starts is the
# package's, read from the folder it was installed into.
sed "s|/usr/bin/mibo-service|$root/usr/bin/mibo-service|" "$root/usr/lib/systemd/system/mibo-service.service" \
    >"$root/tmp/mibo-service.service"
unit_complaints="$(systemd-analyze verify "$root/tmp/mibo-service.service" 2>&1)"
check "systemd reads its unit without a complaint${unit_complaints:+: $unit_complaints}" [ -z "$unit_complaints" ]

# The companion, as a person logged in to the display would start it.
in_root useradd --create-home ada
# A display that asks for a cookie gets it, as a session hands it to its programs.
if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$root/home/ada/.Xauthority"
    in_root chown ada: /home/ada/.Xauthority
fi
# Its configuration names the installed service (a packaged companion is not rebuilt for a
# community), and it is stopped before its first checks of anything beyond loopback.
mkdir -p "$root/home/ada/.config/mibo"
printf '{"service_url":"http://127.0.0.1:%s"}' "$port" >"$root/home/ada/.config/mibo/config.json"
in_root chown -R ada: /home/ada/.config
set +e
chroot "$root" runuser -u ada -- env -i PATH=/usr/bin:/bin HOME=/home/ada DISPLAY="$DISPLAY" \
    XAUTHORITY=/home/ada/.Xauthority timeout -s TERM 4 mibo >"$root/tmp/mibo.log" 2>&1
status=$?
set -e
check "mibo ran until it was stopped (status $status)" [ "$status" = 124 ]
check "it opened its window and read its configuration" grep -q "config result" "$root/tmp/mibo.log"
check "it asked the installed service for the chat" grep -q "poll chat parse result: \[\]" "$root/tmp/mibo.log"
check "it went nowhere else" bash -c "! grep 'Sending request to:' '$root/tmp/mibo.log' | grep -v '127.0.0.1:$port'"
check "it found its fonts and sprites" bash -c "! grep -qiE 'failed|not found' '$root/tmp/mibo.log'"
check "it keeps its login in the user's own config.json" grep -q '"login_id"' "$root/home/ada/.config/mibo/config.json"
check "and nothing beside the installed program" bash -c "[ -z \"\$(find '$root/usr/lib' -name 'config.json*')\" ]"
check "the autostart entry names the installed program" \
    grep -q '^Exec=/usr/lib/.*/mibo/mibo$' "$root/etc/xdg/autostart/mibo.desktop"
if [ "$failures" != 0 ]; then
    echo "--- mibo's output"; cat "$root/tmp/mibo.log"
    echo "--- mibo-service's output"; cat "$root/tmp/service.log"
    exit 1
fi
echo "packages: installed into a fresh $codename and run"
