# Sourced by test.sh after xvfb.sh: a private PostgreSQL (Debian's server binaries) in a
# temporary folder on a free loopback port, for the service's tests. Exports
# MIBO_TEST_POSTGRES and stops the server (and the Xvfb) when the calling script exits. The
# server refuses to run as root, so as root it runs as the postgres user the package made.
pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
[ -x "$pg_bin/initdb" ] || { echo "PostgreSQL server binaries not found (package postgresql)" >&2; exit 1; }
pg_dir="$(mktemp -d)"
pg_as=()
if [ "$(id -u)" = 0 ]; then
    chown postgres "$pg_dir"
    pg_as=(runuser -u postgres --)
fi
pg_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"${pg_as[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U mibo >/dev/null
"${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/log" -w \
    -o "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1 -c fsync=on" start >/dev/null
pg_stop() {
    "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
}
trap 'pg_stop; xvfb_stop' EXIT
export MIBO_TEST_POSTGRES="postgresql://mibo@127.0.0.1:$pg_port/postgres"
