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
  g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64
  wine
  wine32:i386
  wine64
  clang                # the fuzzer; the MSVC-ABI test host
  lld                  # lld-link, for the MSVC-ABI test host
  llvm                 # llvm-dlltool, for the MSVC-ABI test host
  libclang-rt-dev      # libFuzzer and the sanitizer runtimes for clang
  gcovr                # the coverage report
  python3
  libbenchmark-dev     # the benchmark and the queues it compares with
  libtbb-dev
  libconcurrentqueue-dev
  strace               # the wine benchmark's count of kernel transitions
  redis-server         # the Redis plug-in's suites, demo and benchmark
  redis-tools
  libhiredis-dev
  dpkg-dev             # dpkg-source: hiredis's Debian sources for the Windows plug-in
  libssl-dev           # the Redis plug-in's TLS
  openssl              # certificates for the Redis TLS suite
  debhelper            # the Debian packages (scripts/deb.sh)
  dpkg-dev
  fakeroot
  build-essential      # dpkg-buildpackage requires it of every package build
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

# qo_sanitizer_wrapper: the command to put before a program built with the
# sanitizers, or nothing. The sanitizer runtimes of GCC 12 map their shadow
# memory at fixed places, which collide with the wider address randomisation
# of newer kernels.
qo_sanitizer_wrapper() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if ((bits > 28)) && setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "setarch $(uname -m) -R"
  fi
}

# qo_run_preset [--fresh] [--configure-if-needed] PRESET LOG [CTEST_ARG...]:
# the steps of one preset as the scripts run them, from the top of the tree:
# a wine server for the Windows presets, `cmake --preset PRESET` (with
# --fresh; or only when build/PRESET is not configured yet), the build with
# QO_JOBS jobs, then `ctest --preset PRESET CTEST_ARG...` under
# the sanitizer wrapper for the sanitizer presets, its output shown and kept
# in LOG. Configure and build logs go beside LOG as PRESET-configure.log and
# PRESET-build.log. Returns ctest's status, or 1 when an earlier step
# failed. Afterwards QO_STEP_FAILED names the step that failed ("wine failed
# to start", "configure failed", "build failed"; empty once ctest ran) and
# QO_WINE_SECONDS, QO_CONFIGURE_SECONDS, QO_BUILD_SECONDS and
# QO_TEST_SECONDS say how long each step took.
# shellcheck disable=SC2034 # the QO_ results are read by the caller
qo_run_preset() {
  local fresh=() if_needed=0 preset log logs t0 rc wrapper="" wine=0
  while (($#)); do
    case $1 in
      --fresh) fresh=(--fresh); shift ;;
      --configure-if-needed) if_needed=1; shift ;;
      *) break ;;
    esac
  done
  preset=$1 log=$2
  shift 2
  logs=$(dirname "$log")
  QO_STEP_FAILED="" QO_WINE_SECONDS=0 QO_CONFIGURE_SECONDS=0 QO_BUILD_SECONDS=0
  QO_TEST_SECONDS=0
  t0=$SECONDS
  if [[ $preset == windows* ]]; then
    # Before cmake: its wine runs must find the server and services running,
    # in a prefix of the preset's bitness.
    if ! qo_wine_start "$(qo_wine_bits "$preset")"; then
      QO_STEP_FAILED="wine failed to start"
      return 1
    fi
    wine=1
    QO_WINE_SECONDS=$((SECONDS - t0))
    t0=$SECONDS
  fi
  [[ $preset == *san ]] && wrapper=$(qo_sanitizer_wrapper)
  if ((!if_needed)) || [[ ! -f build/$preset/CMakeCache.txt ]]; then
    if ! qo_quiet "$logs/$preset-configure.log" cmake --preset "$preset" "${fresh[@]}"; then
      QO_STEP_FAILED="configure failed"
      return 1
    fi
  fi
  QO_CONFIGURE_SECONDS=$((SECONDS - t0))
  t0=$SECONDS
  if ! qo_quiet "$logs/$preset-build.log" \
      cmake --build --preset "$preset" -j "${QO_JOBS:-$(nproc)}"; then
    QO_STEP_FAILED="build failed"
    QO_BUILD_SECONDS=$((SECONDS - t0))
    return 1
  fi
  QO_BUILD_SECONDS=$((SECONDS - t0))
  t0=$SECONDS
  $wrapper ctest --preset "$preset" "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  QO_TEST_SECONDS=$((SECONDS - t0))
  ((wine)) && qo_wine_stop
  return "$rc"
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

# qo_wine_bits PRESET: the bitness of the wine a Windows preset's tests run
# under: 64 for windows-x64, 32 otherwise.
qo_wine_bits() {
  [[ $1 == *x64 ]] && echo 64 || echo 32
}

# qo_wine_start [32|64]: starts a wine server and its services in a fresh
# private prefix of that bitness (default 32), detached from every pipe: a
# wine process started later (by cmake or ctest) that finds no running server
# would start the services itself, and they would keep its output pipe open
# until the caller times out. A server of the other bitness is stopped first.
# qo_wine_stop, which also runs at exit, kills the server and removes the
# prefix.
QO_WINE_PREFIX=
QO_WINE_BITS=
qo_wine_start() {
  local bits=${1:-32} loader=wine
  [[ $bits == 32 || $bits == 64 ]] || qo_die "qo_wine_start: bitness 32 or 64, not '$bits'"
  if [[ -n $QO_WINE_PREFIX ]]; then
    [[ $QO_WINE_BITS != "$bits" ]] || return 0
    qo_wine_stop
  fi
  if ((bits == 64)); then
    # Debian keeps the 64-bit loader off PATH (package wine64).
    loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
    [[ -x $loader ]] || { echo "wine64 not found (Debian package wine64)" >&2; return 1; }
  fi
  # err+module: a program that cannot start because a DLL it imports is
  # missing (exit 53) names that DLL.
  QO_WINE_PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qo-wine$bits.XXXXXX")
  QO_WINE_BITS=$bits
  export WINEPREFIX=$QO_WINE_PREFIX WINEARCH=win$bits WINEDEBUG=-all,err+module
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  qo_at_exit qo_wine_stop
  wineserver -p </dev/null >/dev/null 2>&1 || { qo_wine_stop; return 1; }
  "$loader" wineboot --init </dev/null >/dev/null 2>&1 || { qo_wine_stop; return 1; }
}

qo_wine_stop() {
  [[ -n $QO_WINE_PREFIX ]] || return 0
  WINEPREFIX=$QO_WINE_PREFIX wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$QO_WINE_PREFIX wineserver -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$QO_WINE_PREFIX"
  QO_WINE_PREFIX=
  QO_WINE_BITS=
}

# qo_hiredis_source DIR: Debian's source package of the hiredis that the
# Linux build links (the version of libhiredis-dev), unpacked with Debian's
# patches into DIR/hiredis-<version>, for the Windows builds of the Redis
# plug-in: Debian packages no hiredis for mingw-w64, so they compile its
# reader, sds and formatter from the same sources. apt-get source checks the
# files against the signed index of the suites; dpkg-source (dpkg-dev)
# checks them against the .dsc. Where no deb-src entry gives that version,
# one for the suites and mirrors the deb entries name is added as root
# (/etc/apt/sources.list.d/qo-msgqueue-src.*, taken away again if the lists
# cannot be updated with it) and the lists updated. Prints the unpacked
# directory; does nothing more when it is there already. Configures that run
# at once (two presets) take turns on DIR/.lock.
qo_hiredis_source() {
  local dir=$1
  mkdir -p "$dir" || return 1
  (
    flock 9 || exit 1
    qo_hiredis_source_locked "$dir"
  ) 9>"$dir/.lock"
}

qo_hiredis_source_locked() {
  local dir=$1 version upstream out list=/etc/apt/sources.list.d/qo-msgqueue-src
  version=$(dpkg-query -W -f='${Version}' libhiredis-dev 2>/dev/null) ||
    { echo "libhiredis-dev is not installed" >&2; return 1; }
  upstream=${version#*:}
  upstream=${upstream%-*}
  out=$dir/hiredis-$upstream
  if [[ -f $out/read.c && $(cat "$out/.qo-version" 2>/dev/null) == "$version" ]]; then
    echo "$out"
    return 0
  fi
  command -v dpkg-source >/dev/null ||
    { echo "dpkg-source is missing (the package dpkg-dev)" >&2; return 1; }
  # apt-cache showsrc takes no version: the versions its entries give.
  if ! apt-cache showsrc hiredis 2>/dev/null | grep -qxF "Version: $version"; then
    ((EUID == 0)) || {
      echo "no deb-src entry gives hiredis $version; as root, add one for your suites and run apt-get update" >&2
      return 1
    }
    qo_log "adding Debian's source lists ($list.*)"
    qo_deb_src_entries >"$list.sources" || { rm -f "$list.sources"; return 1; }
    rm -f "$list.list"
    if grep -q '^deb ' /etc/apt/sources.list 2>/dev/null; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$list.list" ||
        { rm -f "$list.sources" "$list.list"; return 1; }
    fi
    if ! apt-get update -q >&2; then
      rm -f "$list.sources" "$list.list"
      return 1
    fi
    apt-cache showsrc hiredis 2>/dev/null | grep -qxF "Version: $version" || {
      echo "the suites' sources no longer give hiredis $version (the installed libhiredis-dev); upgrade it" >&2
      return 1
    }
  fi
  rm -rf "$out" "$dir"/hiredis_*
  # apt-get source checks each file against the signed index, then has
  # dpkg-source unpack it and apply Debian's patches.
  (cd "$dir" && apt-get source -q "hiredis=$version" >&2) || return 1
  [[ -f $out/read.c ]] || { echo "apt-get source unpacked no $out/read.c" >&2; return 1; }
  echo "$version" >"$out/.qo-version"
  echo "$out"
}

# qo_deb_src_entries: deb-src entries (deb822) for the suites and mirrors of
# the machine's deb822 entries, with their keyrings.
qo_deb_src_entries() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != */qo-msgqueue-src.sources ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb($|[ \n])/ && !/(^|\n)Enabled: *no/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done
}
