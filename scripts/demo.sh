#!/usr/bin/env bash
# Builds the library and the demo host with the linux preset and runs the
# demo: producer and consumer threads move messages through a queue for a
# few seconds, and the demo checks that each arrived exactly once.
#
#   scripts/demo.sh [--build-dir DIR] [demo options...]
#
# Demo options (see --help): --producers N, --consumers N, --seconds S,
# --depth D, --library PATH. The build directory defaults to build/linux,
# the one scripts/test.sh uses. Installs the Debian packages it needs when
# run as root; otherwise it names the missing ones and stops.
# Environment: QO_JOBS (default: the number of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

build=$root/build/linux
demo_args=()
while (($#)); do
  case $1 in
    --build-dir) build=${2:?--build-dir needs a value}; shift 2 ;;
    --build-dir=*) build=${1#*=}; shift ;;
    *) demo_args+=("$1"); shift ;;
  esac
done

# Configuring the preset also configures the tests, hence googletest.
qo_require_packages cmake g++ ninja-build googletest || exit 1

cd "$root"
log=$(mktemp "${TMPDIR:-/tmp}/qo-demo-build.XXXXXX")
qo_at_exit "rm -f '$log'"
# qo_package: all that `cmake --install` installs, so that it works next.
qo_log "building the library and the demo in $build"
if ! { cmake --preset linux -B "$build" &&
       cmake --build "$build" -j "${QO_JOBS:-$(nproc)}" --target qo_demo_host qo_package
     } >"$log" 2>&1; then
  tail -n 60 "$log"
  qo_die "the build failed (full log above)"
fi

exec "$build/bin/qo_demo_host" "${demo_args[@]}"
