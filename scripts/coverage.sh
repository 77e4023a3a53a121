#!/usr/bin/env bash
# Line and branch coverage of src/ by the test suites, with gcov (through
# gcovr).
#
#   scripts/coverage.sh [build directory]      default build/coverage
#
# Configures a Debug build with --coverage and -O0 (counters updated
# atomically: the tests run threads), builds it, runs every
# test (ctest), then prints the line and branch coverage of each file of
# src/, the lines no test runs, and the functions no test calls. Branches
# that only the compiler's exception handling takes are not counted.
# Installs gcovr (a Debian package) when run as root. Fails when the build
# or a test fails. Environment: QO_JOBS, QO_TEST_TIMEOUT (default 300).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

case ${1:-} in
  -h|--help) qo_usage ;;
esac
build=${1:-$root/build/coverage}
jobs=${QO_JOBS:-$(nproc)}
timeout=${QO_TEST_TIMEOUT:-300}

qo_require_packages cmake ninja-build g++ googletest gcovr python3 || exit 1

qo_log "configure and build ($build)"
mkdir -p "$build"
qo_quiet "$build/configure.log" cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="--coverage -O0 -fprofile-update=atomic" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage \
    -DCMAKE_SHARED_LINKER_FLAGS=--coverage || qo_die "configure failed"
qo_quiet "$build/build.log" cmake --build "$build" -j "$jobs" ||
  qo_die "build failed"

qo_log "run the tests"
find "$build" -name '*.gcda' -delete  # counts of an earlier run
t0=$SECONDS
ctest --test-dir "$build" -j "$jobs" --timeout "$timeout" >"$build/test.log" 2>&1
tests_rc=$?
grep -E 'tests passed|tests failed' "$build/test.log"
((tests_rc == 0)) || grep -E '^\s+[0-9]+ - ' "$build/test.log"
echo "tests ran in $((SECONDS - t0)) s"

# One pass of gcov into a tracefile; the reports below read it. Some suites
# end processes while other threads still count (exit with workers running,
# children of fork), which can leave a counter unreadable: such lines are
# reported on stderr and skipped rather than failing the report.
qo_log "collect coverage"
gcovr --root "$root" --object-directory "$build" --filter "$root/src/" \
      --exclude-directories '.*/CMakeFiles/[0-9.]+/.*' \
      --exclude-throw-branches --exclude-unreachable-branches \
      --gcov-ignore-parse-errors \
      --json "$build/coverage.json" 2>"$build/gcovr.log" ||
  { cat "$build/gcovr.log" >&2; qo_die "gcovr failed"; }
report=(gcovr --root "$root" --add-tracefile "$build/coverage.json")
qo_log "lines of src/ (Missing: the lines no test runs)"
"${report[@]}" --txt
qo_log "branches of src/"
"${report[@]}" --branches --txt
qo_log "functions of src/ no test calls"
# A function compiled twice (the fault-injection tests build the platform
# layer a second time) counts as called when either copy is.
python3 - "$build/coverage.json" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
functions = {}
for f in data["files"]:
    for fn in f.get("functions", []):
        key = (f["file"], fn.get("lineno", 0))
        name = fn.get("demangled_name", fn.get("name", "?"))
        called, _ = functions.get(key, (0, name))
        functions[key] = (called + fn.get("execution_count", 0), name)
missed = sorted(k for k, (called, _) in functions.items() if called == 0)
for key in missed:
    print("  %s:%s  %s" % (key[0], key[1], functions[key][1]))
print("  %d of %d functions" % (len(missed), len(functions)))
EOF
qo_log "summary"
summary=$("${report[@]}" --print-summary --txt "$build/coverage.txt" |
  grep -E '^(lines|branches):')
echo "$summary"
# The closing figure line, which the test command's summary shows:
# "coverage: 95.9% of lines (1725 out of 1798), 84.5% of branches (...)".
percent() { sed -En "s/^$1: ([0-9.]+%) \((.*)\).*/\1 of $1 (\2)/p" <<<"$summary"; }
echo "coverage: $(percent lines), $(percent branches), src/ of both plug-ins"
exit "$tests_rc"
