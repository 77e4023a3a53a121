# shellcheck shell=bash
# Shared helpers of the project's scripts. Source it from bash:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# It sets no shell options of its own.

# Debian packages the build and the tests need. Extend here; an entry with
# an architecture suffix (":i386") enables that architecture when installed.
QO_PACKAGES=(
  cmake
  g++
  ninja-build
  binutils             # objdump, for the export check
  pkg-config
  googletest           # sources in /usr/src/googletest, built per preset
  g++-mingw-w64-i686-posix
  binutils-mingw-w64-i686
  wine
  wine32:i386
  clang                # the fuzzer; the MSVC-ABI test host
  lld                  # lld-link, for the MSVC-ABI test host
  llvm                 # llvm-dlltool, for the MSVC-ABI test host
  libclang-rt-dev      # libFuzzer and the sanitizer runtimes for clang
  gcovr                # the coverage report
  python3
  libbenchmark-dev     # the benchmark and the queues it compares with
  libtbb-dev
  libconcurrentqueue-dev
  redis-server         # the Redis plug-in's suites, demo and benchmark
  redis-tools
  libhiredis-dev
)

qo_log() { printf '== %s\n' "$*" >&2; }
qo_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# qo_usage: prints the calling script's opening comment (its usage) and
# exits 0.
qo_usage() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"
  exit 0
}

# qo_presets: the configure presets of CMakePresets.json that apply to this
# machine, in the file's order; the one list of them.
qo_presets() {
  (cd "$(dirname "${BASH_SOURCE[0]}")/.." &&
    cmake --list-presets=configure 2>/dev/null) |
    sed -n 's/^ *"\([^"]*\)".*/\1/p'
}

# qo_check_presets NAME...: fails unless each NAME is one of qo_presets.
qo_check_presets() {
  local -a known
  local preset
  mapfile -t known < <(qo_presets)
  ((${#known[@]})) || qo_die "cmake lists no presets (CMakePresets.json)"
  for preset in "$@"; do
    [[ " ${known[*]} " == *" $preset "* ]] ||
      qo_die "unknown preset '$preset' (have: ${known[*]})"
  done
}

# qo_quiet LOG CMD...: runs CMD with its output into LOG; on failure shows
# the end of the log and returns CMD's status.
qo_quiet() {
  local log=$1 rc
  shift
  "$@" >"$log" 2>&1 && return 0
  rc=$?
  echo "---- $* failed; last lines of $log:"
  tail -n 150 "$log"
  return "$rc"
}

# qo_ctest_summary LOG: the closing line of the ctest run logged in LOG
# ("N% tests passed, F tests failed out of T"); empty when none ran.
qo_ctest_summary() {
  grep -Eo '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1
}

# qo_at_exit CMD: runs CMD when the script ends, also on SIGINT or SIGTERM;
# hooks run in the order they were added.
QO_EXIT_HOOKS=()
qo_at_exit() {
  QO_EXIT_HOOKS+=("$1")
  trap qo_run_exit_hooks EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
qo_run_exit_hooks() {
  local hook
  for hook in "${QO_EXIT_HOOKS[@]}"; do eval "$hook"; done
  QO_EXIT_HOOKS=()
}

# Prints the packages among "$@" that are not installed.
qo_missing_packages() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ $status == installed ]] || printf '%s\n' "$pkg"
  done
}

# Makes sure the packages "$@" (default: QO_PACKAGES) are installed. As root
# it installs the missing ones; otherwise it names them and fails.
qo_require_packages() {
  local -a wanted missing arches
  local pkg arch
  if (($#)); then wanted=("$@"); else wanted=("${QO_PACKAGES[@]}"); fi
  command -v dpkg-query >/dev/null || qo_die "not a Debian system: dpkg-query not found"
  mapfile -t missing < <(qo_missing_packages "${wanted[@]}")
  ((${#missing[@]})) || return 0

  mapfile -t arches < <(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u)
  if ((EUID != 0)); then
    {
      echo "missing Debian packages: ${missing[*]}"
      echo "install them as root with:"
      for arch in "${arches[@]}"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" ||
          echo "  dpkg --add-architecture $arch"
      done
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    } >&2
    return 1
  fi

  qo_log "installing ${missing[*]}"
  for arch in "${arches[@]}"; do
    if [[ $arch != "$(dpkg --print-architecture)" ]] &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
    fi
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || return 1
  apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
  mapfile -t missing < <(qo_missing_packages "${wanted[@]}")
  ((${#missing[@]} == 0)) || qo_die "still missing after install: ${missing[*]}"
}

# Starts a wine server and its services in a fresh 32-bit prefix, detached
# from every pipe: a wine process started later (by cmake or ctest) that
# finds no running server would start the services itself, and they would
# keep its output pipe open until the caller times out. qo_wine_stop, which
# also runs at exit, kills the server and removes the prefix.
QO_WINE_PREFIX=
qo_wine_start() {
  [[ -z $QO_WINE_PREFIX ]] || return 0
  QO_WINE_PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qo-wine.XXXXXX")
  # err+module: a program that cannot start because a DLL it imports is
  # missing (exit 53) names that DLL.
  export WINEPREFIX=$QO_WINE_PREFIX WINEARCH=win32 WINEDEBUG=-all,err+module
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  qo_at_exit qo_wine_stop
  wineserver -p </dev/null >/dev/null 2>&1 || { qo_wine_stop; return 1; }
  wineboot --init </dev/null >/dev/null 2>&1 || { qo_wine_stop; return 1; }
}

qo_wine_stop() {
  [[ -n $QO_WINE_PREFIX ]] || return 0
  WINEPREFIX=$QO_WINE_PREFIX wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$QO_WINE_PREFIX wineserver -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$QO_WINE_PREFIX"
  QO_WINE_PREFIX=
}
