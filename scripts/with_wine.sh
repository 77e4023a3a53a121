#!/usr/bin/env bash
# Runs a command with a wine server started in a fresh prefix, e.g.
#   scripts/with_wine.sh ctest --preset windows
# The server and its services must run before cmake or ctest starts a wine
# process (see lib.sh); the prefix is removed afterwards.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
(($#)) || qo_die "usage: $0 command [args...]"
qo_wine_start || qo_die "wine failed to start"
"$@"
