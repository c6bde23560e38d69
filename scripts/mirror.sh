# Sourced: find_mirror prints the Debian mirror this machine's own apt sources use for the
# release it runs (deb822 or one-line sources), so that no file of ours names a package host.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
find_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # Stanzas are separated by blank lines; take the URI of one whose Suites hold the codename itself.
        awk -v rel="$codename" '
            BEGIN { RS=""; FS="\n" }
            {
                uri=""; ok=0
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/) { split($i, a, /[ \t]+/); uri=a[2] }
                    if ($i ~ /^Suites:/) { n=split($i, s, /[ \t]+/); for (k = 2; k <= n; k++) if (s[k] == rel) ok=1 }
                    if ($i ~ /^Enabled:[ \t]*no/) ok=0
                }
                if (ok && uri != "") { print uri; exit }
            }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v rel="$codename" '$1 == "deb" { u=$2; s=$3; if ($2 ~ /^\[/) { for (i = 2; i <= NF; i++) if ($i ~ /\]$/) break; u=$(i+1); s=$(i+2) } if (s == rel) { print u; exit } }' "$f"
    done
}
