#!/usr/bin/env bash
# Runs the load suites again and again, until one fails, in the Linux presets
# (plain, address+undefined sanitizer, thread sanitizer):
#
#   scripts/stress.sh [-n N] [preset...]
#
# Each preset runs `ctest --preset <preset> -L stress --repeat until-fail:N`
# in build/<preset>, configuring and building it first when needed. Every
# run draws a new seed and prints it, so a failure can be repeated with
# QO_STRESS_SEED=<seed>.
# Options: -n N  repetitions per preset (default: QO_STRESS_REPEAT or 3).
# Environment: QO_STRESS_LABEL (CTest label regex, default "stress"),
# QO_STRESS_SCALE (work per run, default 1), QO_JOBS (build jobs). Any preset
# of CMakePresets.json may be named; "windows" and "windows-x64" run under a
# wine server of their own bitness.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

repeat=${QO_STRESS_REPEAT:-3}
label=${QO_STRESS_LABEL:-stress}
presets=()
while (($#)); do
  case $1 in
    -n) [[ $# -ge 2 ]] || qo_die "-n needs a number"; repeat=$2; shift 2 ;;
    -n*) repeat=${1#-n}; shift ;;
    -h|--help) qo_usage ;;
    -*) qo_die "unknown option $1" ;;
    *) presets+=("$1"); shift ;;
  esac
done
[[ $repeat =~ ^[1-9][0-9]*$ ]] || qo_die "repetitions must be a positive number, not '$repeat'"
((${#presets[@]})) || presets=(linux linux-asan linux-tsan)
qo_check_presets "${presets[@]}"

logs="$root/build/logs"
mkdir -p "$logs"
cd "$root" || exit 1
declare -A result
failed=()

run_preset() {
  local preset=$1 t0=$SECONDS rc summary
  local log="$logs/$preset-stress.log"
  qo_log "$preset: ctest -L '$label' --repeat until-fail:$repeat"
  qo_run_preset --configure-if-needed "$preset" "$log" \
    -L "$label" --repeat until-fail:"$repeat"
  rc=$?
  if [[ -n $QO_STEP_FAILED ]]; then
    result[$preset]=$QO_STEP_FAILED
    return 1
  fi
  summary=$(qo_ctest_summary "$log")
  result[$preset]="${summary:-no tests ran}, $((SECONDS - t0)) s"
  return "$rc"
}

for preset in "${presets[@]}"; do
  run_preset "$preset" || failed+=("$preset")
done

echo
echo "stress runs (label '$label', until-fail:$repeat):"
for preset in "${presets[@]}"; do
  printf '  %s: %s\n' "$preset" "${result[$preset]}"
done
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]} (logs in $logs)"
  exit 1
fi
