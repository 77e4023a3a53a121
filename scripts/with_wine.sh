#!/usr/bin/env bash
# Runs a command with a wine server started in a fresh prefix, e.g.
#   scripts/with_wine.sh ctest --preset windows
#   scripts/with_wine.sh --64 ctest --preset windows-x64
# --32 or --64 picks the prefix's bitness; without either, a command that
# names the preset windows-x64 gets a 64-bit one, any other a 32-bit one.
# The server and its services must run before cmake or ctest starts a wine
# process (see lib.sh); the prefix is removed afterwards.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bits=
case ${1:-} in
  --32|--64) bits=${1#--}; shift ;;
esac
(($#)) || qo_die "usage: $0 [--32|--64] command [args...]"
if [[ -z $bits ]]; then
  bits=32
  [[ " $* " == *" windows-x64 "* || " $* " == *"--preset=windows-x64 "* ]] && bits=64
fi
qo_wine_start "$bits" || qo_die "wine failed to start"
"$@"
