#!/usr/bin/env bash
# Builds the project and runs its tests in every configure preset of
# CMakePresets.json (`cmake --list-presets`): linux, linux-asan, linux-tsan,
# linux-clang-tsa (clang checking the locking annotations) and windows
# (mingw-w64, tests under wine).
#
#   scripts/test.sh [--fresh] [preset...]
#
# Without presets named, it then also checks the installed package from a
# consumer project, repeats the load suites, replays the fuzz corpus and
# fuzzes for QO_FUZZ_SECONDS (default 60), prints the coverage of src/ and
# runs the benchmark briefly.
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

# The sanitizer runtimes of GCC 12 map their shadow memory at fixed places,
# which collide with the wider address randomisation of newer kernels.
sanitizer_wrapper() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if ((bits > 28)) && setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "setarch $(uname -m) -R"
  fi
}

run_preset() {
  local preset=$1 t0 t1 t2 t3 log summary failed total wine="" wrapper=""
  qo_log "$preset"
  t0=$SECONDS
  if [[ $preset == windows ]]; then
    # Before cmake: its wine runs must find the server and services running.
    if ! qo_wine_start; then
      result[$preset]="wine failed to start"
      return 1
    fi
    wine="wine start $((SECONDS - t0)) s, "
    t0=$SECONDS
  fi
  [[ $preset == *san ]] && wrapper=$(sanitizer_wrapper)
  if ! qo_quiet "$logs/$preset-configure.log" cmake --preset "$preset" "${fresh[@]}"; then
    result[$preset]="configure failed"
    return 1
  fi
  t1=$SECONDS
  if ! qo_quiet "$logs/$preset-build.log" cmake --build --preset "$preset" -j "$jobs"; then
    result[$preset]="build failed"
    timing[$preset]="${wine}configure $((t1 - t0)) s, build failed after $((SECONDS - t1)) s"
    return 1
  fi
  t2=$SECONDS
  log="$logs/$preset-test.log"
  $wrapper ctest --preset "$preset" -j "$jobs" --timeout "$timeout" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  t3=$SECONDS
  # Read now: later steps (the repeated load suites) run ctest here again.
  figures[$preset]=$(python3 "$root/scripts/suite_figures.py" \
    "$root/build/$preset/Testing/Temporary/LastTest.log" 2>&1)
  timing[$preset]="${wine}configure $((t1 - t0)) s, build $((t2 - t1)) s, test $((t3 - t2)) s"
  summary=$(qo_ctest_summary "$log")
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+)$ ]]; then
    failed=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    result[$preset]="$((total - failed)) passed, $failed failed"
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  else
    result[$preset]="tests did not run (ctest exit $rc)"
  fi
  [[ $preset == windows ]] && qo_wine_stop
  return "$rc"
}

for preset in "${presets[@]}"; do
  run_preset "$preset" || failed_presets+=("$preset")
done

# Beyond the presets, on a full run: the installed package seen from a
# consumer project, the load suites repeated, the fuzzer, the coverage of
# src/ and a brief benchmark run. Each prints its own figures.
extras=()
if ((!${#explicit_presets[@]})); then
  extras=(
    "package (linux)|scripts/consumer_check.sh --after-demo"
    "package (windows)|scripts/consumer_check.sh --preset windows"
    "stress repeated|scripts/stress.sh -n ${QO_STRESS_REPEAT:-3}"
    "fuzzing|scripts/fuzz.sh ${QO_FUZZ_SECONDS:-60}"
    "coverage|scripts/coverage.sh"
    "benchmark (brief)|scripts/bench.sh --brief"
  )
fi
for extra in "${extras[@]}"; do
  name=${extra%%|*}
  qo_log "$name"
  t0=$SECONDS
  log="$logs/${name//[^a-z0-9]/-}.log"
  # shellcheck disable=SC2086 # the command line is split on purpose
  bash $root/${extra#*|} 2>&1 | tee "$log"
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
for extra in "${extras[@]}"; do
  printf '  %s: %s\n' "${extra%%|*}" "${result[${extra%%|*}]}"
  [[ -z ${figures[${extra%%|*}]:-} ]] || printf '%s\n' "${figures[${extra%%|*}]}" | sed 's/^/      /'
done
echo "timings:"
for preset in "${presets[@]}"; do
  printf '  %s: %s\n' "$preset" "${timing[$preset]:-n/a}"
done
for extra in "${extras[@]}"; do
  printf '  %s: %s\n' "${extra%%|*}" "${timing[${extra%%|*}]:-n/a}"
done
echo "total: $total_passed passed, $total_failed failed"
if ((${#failed_presets[@]})); then
  echo "FAILED: ${failed_presets[*]}"
  exit 1
fi
