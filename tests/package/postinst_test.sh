#!/bin/sh
# What the package's postinst asks of systemd, run with stand-ins for
# systemctl and deb-systemd-invoke on PATH and a /run of its own in which
# systemd runs: an upgrade of an active service reloads it (which takes it
# over), a failed reload restarts it, and nothing else does either.
#   postinst_test.sh POSTINST
# Exit 77: skipped (needs root for a mount namespace).
set -eu
postinst=$1
[ "$(id -u)" = 0 ] || { echo "skipped: not root"; exit 77; }
unshare -m true 2>/dev/null || { echo "skipped: no mount namespace"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in systemctl deb-systemd-invoke deb-systemd-helper getent adduser; do
    cat >"$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
case "$tool \$1" in
    "systemctl --quiet") exit \$ACTIVE ;;
    "deb-systemd-invoke reload") exit \$RELOAD ;;
esac
exit 0
STUB
    chmod +x "$work/bin/$tool"
done

failures=0
# case name, arguments, is-active status, reload status, the calls wanted
check() {
    name=$1 args=$2 active=$3 reload=$4 want=$5
    : >"$work/calls"
    status=0
    ACTIVE=$active RELOAD=$reload PATH="$work/bin:$PATH" unshare -m sh -c \
        'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec sh "$@"' sh "$postinst" $args \
        >"$work/out" 2>&1 || status=$?
    got=$(grep -E '^(deb-systemd-invoke|systemctl --quiet)' "$work/calls" | tr '\n' ';')
    if [ "$status" != 0 ] || [ "$got" != "$want" ]; then
        echo "FAIL $name: status $status, calls \"$got\", wanted \"$want\""
        cat "$work/out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

check "a first install" "configure" 0 0 ""
check "an upgrade of an active service" "configure 1.0" 0 0 \
    "systemctl --quiet is-active halvorine.service;deb-systemd-invoke reload halvorine.service;"
check "a failed reload" "configure 1.0" 0 1 \
    "systemctl --quiet is-active halvorine.service;deb-systemd-invoke reload halvorine.service;deb-systemd-invoke try-restart halvorine.service;"
check "an upgrade of a stopped service" "configure 1.0" 3 0 "systemctl --quiet is-active halvorine.service;"
check "a removal" "remove" 0 0 ""
[ "$failures" = 0 ]
