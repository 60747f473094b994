#!/bin/sh
# What the package's postinst asks, run in a mount namespace of its own with
# stand-ins: for systemctl and deb-systemd-invoke on PATH, with systemd
# running (a /run holding /run/systemd/system), and for /usr/sbin/halvorinectl
# without it, beside an /etc/halvorine/config.json of the namespace's own.
# Under systemd an upgrade of an active service reloads it (which takes it
# over) and a failed reload restarts it; without, a daemon that answers is
# taken over by halvorinectl in a session of its own without dpkg's input, a
# failure only warns, and no daemon is no failure.
#   postinst_test.sh POSTINST
# Exit 77: skipped (needs root for a mount namespace).
set -eu
postinst=$(realpath "$1")
[ "$(id -u)" = 0 ] || { echo "skipped: not root"; exit 77; }
unshare -m true 2>/dev/null || { echo "skipped: no mount namespace"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/sbin"
# Every mount the cases make, once: a host that cannot (no overlayfs in a
# container, say) skips rather than fails.
mkdir "$work/upper" "$work/overlay-work"
unshare -m sh -c '
    mount -t tmpfs none /run && mount --bind "$1/sbin" /usr/sbin &&
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/overlay-work" /etc' sh "$work" \
    2>/dev/null || { echo "skipped: the namespace's mounts cannot be made here"; exit 77; }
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
done
# The session leader is the process whose ID is its session's.
cat >"$work/sbin/halvorinectl" <<STUB
#!/bin/sh
if [ "\$1" = status ]; then
    echo "halvorinectl status" >>"$work/calls"
    exit \$ANSWERS
fi
leader=no
[ "\$(cut -d' ' -f6 /proc/\$\$/stat)" = "\$\$" ] && leader=yes
echo "halvorinectl \$1 leader=\$leader in=\$(readlink /proc/self/fd/0)" >>"$work/calls"
if [ "\$RELOAD" = 0 ]; then
    echo "SUCCESS: Took over successfully: daemon process 4420 is in force."
else
    echo "ABORTED: The stand-in fails." >&2
fi
exit \$RELOAD
STUB
chmod +x "$work/bin/"* "$work/sbin/"*

failures=0
# name, with systemd (yes/no), arguments, is-active or status answer, reload
# status, the calls wanted, a text wanted on the output (or ""). Its input
# is a file, as dpkg's may be anything.
check() {
    name=$1 systemd=$2 args=$3 answer=$4 reload=$5 want=$6 says=$7
    : >"$work/calls"
    rm -rf "$work/upper" "$work/overlay-work"
    mkdir "$work/upper" "$work/overlay-work"
    status=0
    ACTIVE=$answer ANSWERS=$answer RELOAD=$reload PATH="$work/bin:$PATH" unshare -m sh -c '
        set -e
        mount -t tmpfs none /run
        [ "$1" = no ] || mkdir -p /run/systemd/system
        mount --bind "$2/sbin" /usr/sbin
        mount -t overlay overlay -o lowerdir=/etc,upperdir="$2/upper",workdir="$2/overlay-work" /etc
        mkdir -p /etc/halvorine
        echo "{}" >/etc/halvorine/config.json
        shift 2
        exec sh "$@"' sh "$systemd" "$work" "$postinst" $args <"$postinst" >"$work/out" 2>&1 || status=$?
    got=$(grep -E '^(deb-systemd-invoke|systemctl --quiet|halvorinectl)' "$work/calls" | tr '\n' ';')
    if [ "$status" != 0 ] || [ "$got" != "$want" ] || { [ -n "$says" ] && ! grep -qF -- "$says" "$work/out"; }; then
        echo "FAIL $name: status $status, calls \"$got\", wanted \"$want\"${says:+ and \"$says\"}"
        cat "$work/out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

active_call="systemctl --quiet is-active halvorine.service;"
reload_call="deb-systemd-invoke reload halvorine.service;"
check "a first install" yes "configure" 0 0 "" ""
check "an upgrade of an active service" yes "configure 1.0" 0 0 "$active_call$reload_call" ""
check "a failed reload" yes "configure 1.0" 0 1 "$active_call${reload_call}deb-systemd-invoke try-restart halvorine.service;" \
    "the service is restarted"
check "an upgrade of a stopped service" yes "configure 1.0" 3 0 "$active_call" ""
check "a removal" yes "remove" 0 0 "" ""
check "a daemon started by hand" no "configure 1.0" 0 0 \
    "halvorinectl status;halvorinectl reload leader=yes in=/dev/null;" "SUCCESS: Took over successfully"
check "one that cannot be taken over" no "configure 1.0" 0 6 \
    "halvorinectl status;halvorinectl reload leader=yes in=/dev/null;" "warning: the running daemon was not taken over"
check "no daemon started by hand" no "configure 1.0" 5 0 "halvorinectl status;" ""
check "a first install without systemd" no "configure" 0 0 "" ""
[ "$failures" = 0 ]
