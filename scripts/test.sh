#!/usr/bin/env bash
# Builds the project and runs its tests in every configure preset of
# CMakePresets.json (`cmake --list-presets`): linux, linux-asan, linux-tsan,
# linux-clang-tsa (clang checking the locking annotations), windows and
# windows-x64 (mingw-w64, tests under 32-bit and 64-bit wine).
#
#   scripts/test.sh [--fresh] [preset...]
#
# Without presets named, it then also checks the installed package from a
# consumer project, builds the Debian packages and checks them from a
# consumer (scripts/deb.sh), repeats the load suites, replays the fuzz corpus and
# fuzzes for QO_FUZZ_SECONDS (default 60), prints the coverage of src/ and
# runs the benchmarks briefly, on Linux and for both DLLs under wine.
#
# Installs the Debian packages it needs when run as root; otherwise it names
# the missing ones and stops. A preset whose configure, build or tests fail
# does not stop the others; the exit status is non-zero if any failed.
# Configure, build and test logs: build/logs/<preset>-<step>.log, and one
# per later step (build/logs/package--linux-.log, ...). The closing summary
# gives each preset's result with the figures its suites printed, each later
# step's result with its closing figure line (the package checks, fuzzing,
# coverage), and how long each step took.
# Environment: QO_JOBS (parallel build and test jobs, default: the number
# of processors), QO_TEST_TIMEOUT (seconds per test, default 120).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

mapfile -t all_presets < <(qo_presets)
fresh=()
presets=()
for arg in "$@"; do
  case $arg in
    --fresh) fresh=(--fresh) ;;
    -h|--help) qo_usage ;;
    -*) qo_die "unknown option $arg" ;;
    *) presets+=("$arg") ;;
  esac
done
explicit_presets=("${presets[@]}")
((${#presets[@]})) || presets=("${all_presets[@]}")
qo_check_presets "${presets[@]}"

qo_require_packages "${QO_PACKAGES[@]}" || exit 1

jobs=${QO_JOBS:-$(nproc)}
timeout=${QO_TEST_TIMEOUT:-120}
logs="$root/build/logs"
mkdir -p "$logs"
cd "$root" || exit 1

declare -A result timing figures
total_passed=0
total_failed=0
failed_presets=()

run_preset() {
  local preset=$1 log="$logs/$1-test.log" rc summary failed total wine="" reruns
  local -a again=()
  qo_log "$preset"
  # Under wine a test program now and then dies as it starts, before its
  # main prints a line, however often the same test passes: such a test is
  # run once more, and the summary counts the reruns, so that a fault in the
  # library that only shows sometimes still shows there.
  [[ $preset == windows* ]] && again=(--repeat until-pass:2)
  qo_run_preset "${fresh[@]}" "$preset" "$log" -j "$jobs" --timeout "$timeout" "${again[@]}"
  rc=$?
  [[ $preset == windows* ]] && wine="wine start $QO_WINE_SECONDS s, "
  case $QO_STEP_FAILED in
    "") ;;
    "build failed")
      result[$preset]=$QO_STEP_FAILED
      timing[$preset]="${wine}configure $QO_CONFIGURE_SECONDS s, build failed after $QO_BUILD_SECONDS s"
      return 1 ;;
    *)
      result[$preset]=$QO_STEP_FAILED
      return 1 ;;
  esac
  # Read now: later steps (the repeated load suites) run ctest here again.
  figures[$preset]=$(python3 "$root/scripts/suite_figures.py" \
    "$root/build/$preset/Testing/Temporary/LastTest.log" 2>&1)
  timing[$preset]="${wine}configure $QO_CONFIGURE_SECONDS s, build $QO_BUILD_SECONDS s, test $QO_TEST_SECONDS s"
  summary=$(qo_ctest_summary "$log")
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+)$ ]]; then
    failed=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    result[$preset]="$((total - failed)) passed, $failed failed"
    reruns=$(grep -c -- '\*\*\*Failed' "$log")
    ((reruns - failed > 0)) &&
      result[$preset]+=" ($((reruns - failed)) passed when run again after a failure)"
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  else
    result[$preset]="tests did not run (ctest exit $rc)"
  fi
  return "$rc"
}

for preset in "${presets[@]}"; do
  run_preset "$preset" || failed_presets+=("$preset")
done

# Beyond the presets, on a full run: the installed package seen from a
# consumer project, the load suites repeated, the fuzzer, the coverage of
# src/ and a brief benchmark run. Each prints its own figures. A step is a
# function; extras lists their titles in order, extra_step maps each title
# to its function.
package_linux() { bash "$root/scripts/consumer_check.sh" --after-demo; }
package_debian() { bash "$root/scripts/deb.sh"; }
package_windows() { bash "$root/scripts/consumer_check.sh" --preset windows; }
package_windows_x64() { bash "$root/scripts/consumer_check.sh" --preset windows-x64; }
stress_repeated() { bash "$root/scripts/stress.sh" -n "${QO_STRESS_REPEAT:-3}"; }
fuzzing() { bash "$root/scripts/fuzz.sh" "${QO_FUZZ_SECONDS:-60}"; }
coverage() { bash "$root/scripts/coverage.sh"; }
benchmark_brief() { bash "$root/scripts/bench.sh" --brief; }
benchmark_wine_brief() { bash "$root/scripts/bench.sh" --wine --brief; }

extras=()
declare -A extra_step
add_extra() {
  extras+=("$1")
  extra_step[$1]=$2
}
if ((!${#explicit_presets[@]})); then
  add_extra "package (linux)" package_linux
  add_extra "package (debian)" package_debian
  add_extra "package (windows)" package_windows
  add_extra "package (windows-x64)" package_windows_x64
  add_extra "stress repeated" stress_repeated
  add_extra "fuzzing" fuzzing
  add_extra "coverage" coverage
  add_extra "benchmark (brief)" benchmark_brief
  add_extra "benchmark under wine (brief)" benchmark_wine_brief
fi
for name in "${extras[@]}"; do
  qo_log "$name"
  t0=$SECONDS
  log="$logs/${name//[^a-z0-9]/-}.log"
  "${extra_step[$name]}" 2>&1 | tee "$log"
  if ((PIPESTATUS[0] == 0)); then
    result[$name]="passed"
  else
    result[$name]="FAILED"
    failed_presets+=("$name")
  fi
  # Its closing figure line (what it checked, its counts), for the summary.
  figures[$name]=$(python3 "$root/scripts/suite_figures.py" --output "$log" 2>&1)
  timing[$name]="$((SECONDS - t0)) s"
done

echo
echo "summary:"
for preset in "${presets[@]}"; do
  printf '  %s: %s\n' "$preset" "${result[$preset]}"
  # The figures its suites printed, merged per suite.
  [[ -z ${figures[$preset]:-} ]] || printf '%s\n' "${figures[$preset]}" | sed 's/^/      /'
done
for name in "${extras[@]}"; do
  printf '  %s: %s\n' "$name" "${result[$name]}"
  [[ -z ${figures[$name]:-} ]] || printf '%s\n' "${figures[$name]}" | sed 's/^/      /'
done
echo "timings:"
for preset in "${presets[@]}"; do
  printf '  %s: %s\n' "$preset" "${timing[$preset]:-n/a}"
done
for name in "${extras[@]}"; do
  printf '  %s: %s\n' "$name" "${timing[$name]:-n/a}"
done
echo "total: $total_passed passed, $total_failed failed"
if ((${#failed_presets[@]})); then
  echo "FAILED: ${failed_presets[*]}"
  exit 1
fi
