#!/usr/bin/env bash
# The Debian package's upgrade under load: builds two packages of this tree,
# the first from the development build and the NEXT one, a higher version, from
# a Release build of the same sources (another build of the same program
# version, as a security fix with the version string unchanged is), installs
# the first, starts halvorine by hand from /etc/halvorine/config.json (no
# systemd), puts a steady load and held streams through its plain and TLS
# tunnels, runs `apt-get install ./halvorine_NEXT.deb` over it and prints what
# the load saw, the old and the new daemon:
#
#   bench/upgrade/run.sh [--first-build build] [--next-build build-upgrade-next]
#                        [upgrade_bench.py options: --cpus 4-7 --port-base 26000
#                         --plain-rate 200 --tls-rate 100 --streams 4 --json FILE ...]
#
# Runs as root on a machine without the package installed and without
# /etc/halvorine; purges the package and removes what it made at the end. The
# builds run on cores 8-14 (HALVORINE_BUILD_CPUS), the load and the daemons on
# --cpus. The echo backend is the shared yardstick's benchd.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tools="$root/../shared/bench/tools"
cpus="${HALVORINE_BUILD_CPUS:-8-14}"
first_build="$root/build"
next_build="$root/build-upgrade-next"
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --first-build) first_build="$(realpath "$2")"; shift 2 ;;
        --next-build) next_build="$(realpath -m "$2")"; shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "upgrade-bench: run as root" >&2; exit 2; }
[ -d "$tools" ] || { echo "upgrade-bench: $tools not found (the shared yardstick beside the project)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/halvorine-upgrade-debs-XXXXXX")"
trap 'rm -rf "$work"' EXIT
build_tools="${TMPDIR:-/tmp}/halvorine-upgrade-bench-tools"
make -s -C "$tools" BUILD="$build_tools" "$build_tools/benchd" >&2

[ -f "$first_build/build.ninja" ] ||
    taskset -c "$cpus" cmake -S "$root" -B "$first_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
taskset -c "$cpus" cmake --build "$first_build" -j 4 >&2
[ -f "$next_build/build.ninja" ] ||
    taskset -c "$cpus" cmake -S "$root" -B "$next_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORINE_TESTS=OFF >&2
taskset -c "$cpus" cmake --build "$next_build" -j 4 >&2

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$first_build/CPackConfig.cmake")"
taskset -c "$cpus" cpack -G DEB --config "$first_build/CPackConfig.cmake" -B "$work/first" >&2
taskset -c "$cpus" cpack -G DEB --config "$next_build/CPackConfig.cmake" -B "$work/next" \
    -D CPACK_DEBIAN_PACKAGE_VERSION="$version+rebuild1" >&2
first="$(echo "$work"/first/halvorine_*.deb)"
next="$(echo "$work"/next/halvorine_*.deb)"
echo "upgrade-bench: $(basename "$first") -> $(basename "$next")" >&2
python3 "$here/upgrade_bench.py" --first "$first" --next "$next" --benchd "$build_tools/benchd" "${args[@]}"
