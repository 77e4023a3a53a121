#!/usr/bin/env bash
# Builds the queue's fuzz target with clang and libFuzzer (address and
# undefined-behaviour sanitizers), replays the committed corpus, then fuzzes
# for a bounded time.
#
#   scripts/fuzz.sh [--merge] [seconds]
#
# seconds: how long to fuzz after the replay (default 60; 0 only replays).
# Inputs that reach new code are kept in <build>/corpus-new; --merge then
# adds to tests/fuzz/corpus/ those that reach code the corpus does not
# (commit what it adds).
# A crash or a disagreement with the model stops the run: its input is copied
# into tests/fuzz/corpus/ as regress-<hash>, a regression case to commit with
# the fix, and the script fails.
# Environment: QO_FUZZ_BUILD (build directory, default build/fuzz), QO_JOBS.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"

seconds=60
merge=0
for arg in "$@"; do
  case $arg in
    --merge) merge=1 ;;
    -h|--help) qo_usage ;;
    *[!0-9]*|'') qo_die "unknown argument '$arg' (want --merge or seconds)" ;;
    *) seconds=$arg ;;
  esac
done

qo_require_packages cmake ninja-build clang libclang-rt-dev googletest || exit 1

build=${QO_FUZZ_BUILD:-$root/build/fuzz}
corpus="$root/tests/fuzz/corpus"
found="$build/corpus-new"
artifacts="$build/artifacts"
jobs=${QO_JOBS:-$(nproc)}
mkdir -p "$build" "$found" "$artifacts"

qo_log "configure and build ($build)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQO_FUZZ=ON -DQO_SANITIZE=address,undefined \
    -DQO_BUILD_EXAMPLES=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >"$build/configure.log" 2>&1 ||
  { tail -n 50 "$build/configure.log"; qo_die "configure failed"; }
cmake --build "$build" -j "$jobs" --target fuzz_queue >"$build/build.log" 2>&1 ||
  { tail -n 50 "$build/build.log"; qo_die "build failed"; }
fuzzer="$build/bin/fuzz_queue"

# The library's debugger lines go to standard error; libFuzzer keeps its
# own reports on a copy of it (-close_fd_mask=2).
quiet=(-close_fd_mask=2)

# keep_failures: copies the inputs libFuzzer left in $artifacts into the
# corpus as regression cases.
keep_failures() {
  local file name
  for file in "$artifacts"/*; do
    [[ -f $file ]] || continue
    name="regress-$(sha1sum "$file" | cut -c1-16)"
    cp "$file" "$corpus/$name"
    echo "kept $(basename "$file") as tests/fuzz/corpus/$name"
    rm -f "$file"
  done
}

qo_log "replay tests/fuzz/corpus ($(ls "$corpus" | wc -l) inputs)"
t0=$SECONDS
rm -f "$artifacts"/*
"$fuzzer" "${quiet[@]}" -runs=0 -artifact_prefix="$artifacts/" "$corpus" \
    >"$build/replay.log" 2>&1
rc=$?
rm -f "$artifacts"/*  # the failing input is in the corpus already
if ((rc != 0)); then
  grep -E 'mismatch|lost a block|ERROR|SUMMARY' "$build/replay.log" | tail -n 20
  qo_die "replaying the corpus failed (see $build/replay.log)"
fi
echo "replay: $(ls "$corpus" | wc -l) inputs in $((SECONDS - t0)) s, no crash or mismatch"

if ((seconds > 0)); then
  qo_log "fuzz for $seconds s"
  t0=$SECONDS
  "$fuzzer" "${quiet[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$found" "$corpus" >"$build/fuzz.log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz.log")
  cov=$(grep -Eo 'cov: [0-9]+' "$build/fuzz.log" | tail -n 1)
  if ((rc != 0)); then
    grep -E 'mismatch|lost a block|ERROR|SUMMARY' "$build/fuzz.log" | tail -n 20
    keep_failures
    qo_die "fuzzing found a failure (see $build/fuzz.log)"
  fi
  echo "fuzzing: ${runs:-?} runs in $((SECONDS - t0)) s, ${cov:-cov: ?} edges," \
       "$(ls "$found" | wc -l) new inputs, 0 crashes or mismatches"
fi

if ((merge)); then
  qo_log "merge new inputs into tests/fuzz/corpus"
  before=$(ls "$corpus" | wc -l)
  "$fuzzer" "${quiet[@]}" -merge=1 -use_counters=0 "$corpus" "$found" >"$build/merge.log" 2>&1 ||
    { tail -n 20 "$build/merge.log"; qo_die "merge failed"; }
  echo "merge: $(( $(ls "$corpus" | wc -l) - before )) inputs added to tests/fuzz/corpus"
fi
