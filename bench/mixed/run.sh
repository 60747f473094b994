#!/usr/bin/env bash
# The mixed case through halvorine and its peers: many connections doing
# small request/response exchanges, an occasional large response, plain and
# TLS, direct (no relay) as the floor. Prints a Markdown table per mode of the
# round-trip percentiles (small and large exchanges apart), the time added to
# direct's and the relay CPU per exchange:
#
#   bench/mixed/run.sh [--halvorine-bin BIN]
#                      [--relays direct,socat,haproxy,nginx,stunnel,hitch,halvorine]
#                      [--modes plain,tls] [--repeats 3] [--seconds 5] [--conns 64]
#                      [--think-us 2000] [--large-every 100] [--large 262144-1048576]
#                      [--relay-cpus 4-5] [--backend-cpus 6] [--load-cpus 7]
#                      [--port-base 27000] [--out FILE] [--json FILE] [--keep]
#
# Runs as root (hitch drops to nobody, as in the shared yardstick). Installs
# the peers that are missing (Debian packages) and builds the load and
# backend (mixed_load.cpp) into a scratch folder. Every option is in
# `mixed_bench.py --help`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "mixed-bench: run as root" >&2; exit 2; }

missing=""
for p in socat haproxy nginx libnginx-mod-stream hitch stunnel4; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "mixed-bench: installing$missing" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2
fi

build="${TMPDIR:-/tmp}/halvorine-mixed-bench-tools"
mkdir -p "$build"
if [ ! -x "$build/mixed_load" ] || [ "$here/mixed_load.cpp" -nt "$build/mixed_load" ]; then
    g++ -O2 -std=c++20 -Wall -Wextra -pthread -o "$build/mixed_load.new" "$here/mixed_load.cpp" -lssl -lcrypto
    mv "$build/mixed_load.new" "$build/mixed_load"
fi
exec python3 "$here/mixed_bench.py" --mixed-load "$build/mixed_load" "$@"
