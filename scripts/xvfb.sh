# Sourced by test.sh and bench.sh: starts a private Xvfb on a free display, exports DISPLAY,
# and stops it when the calling script exits.
xvfb_fd_file="$(mktemp)"
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$xvfb_fd_file" >/dev/null 2>&1 &
xvfb_pid=$!
xvfb_stop() { kill "$xvfb_pid" 2>/dev/null || true; rm -f "$xvfb_fd_file"; }
trap xvfb_stop EXIT
for _ in $(seq 1 100); do
    [ -s "$xvfb_fd_file" ] && break
    sleep 0.05
done
[ -s "$xvfb_fd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$xvfb_fd_file")"
