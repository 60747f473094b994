#!/usr/bin/env bash
# Reloads halvorine, haproxy, nginx, hitch and stunnel under load, rotating a
# TLS certificate each time, and prints a Markdown table of the connections
# refused, reset and failed in their handshake, whether the held streams kept
# every byte, and how long each took to serve the new certificate:
#
#   bench/reload/run.sh [--halvorine-bin BIN --halvorinectl-bin BIN]
#                       [--relays halvorine,haproxy,nginx,hitch,stunnel]
#                       [--reloads 20] [--plain-rate 200] [--tls-rate 100]
#                       [--streams 4] [--relay-cpus 10-11] [--backend-cpus 12]
#                       [--load-cpus 13-14] [--port-base 24000] [--json FILE] [--keep]
#   bench/reload/run.sh --relays upgrades [--drain-limit 10] [--hold 2] ...
#
# With --relays upgrades, each relay's program file is replaced and the relay
# upgraded to it (halvorine taken over, haproxy's master reload, nginx's USR2),
# and the held streams come in generations, each living across one upgrade.
#
# Runs as root (the relays read root-only keys, as in service). Installs the
# peers that are missing (Debian packages). The echo backend is the shared
# yardstick's benchd, built from ../shared/bench/tools into a scratch folder.
# Every option is in `reload_bench.py --help`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tools="$here/../../../shared/bench/tools"
[ "$(id -u)" -eq 0 ] || { echo "reload-bench: run as root" >&2; exit 2; }
[ -d "$tools" ] || { echo "reload-bench: $tools not found (the shared yardstick beside the project)" >&2; exit 2; }

missing=""
for p in haproxy nginx libnginx-mod-stream hitch stunnel4; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "reload-bench: installing$missing" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2
fi

build="${TMPDIR:-/tmp}/halvorine-reload-bench-tools"
make -s -C "$tools" BUILD="$build" "$build/benchd" >&2
exec python3 "$here/reload_bench.py" --benchd "$build/benchd" "$@"
