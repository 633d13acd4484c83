#!/usr/bin/env bash
# The test command of CI and of the README. Every test runs under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (the asan
# preset: all programs, warnings as errors, the short soak and kill runs
# and every fuzz target's committed corpus included); the tests that run
# threads of their own run again under ThreadSanitizer (tsan-threads).
#
# Each step prints its time against its budget, so a slow creep is seen
# before CI outgrows its 45 minutes; a step that passes but takes more than
# twice its budget fails the run. Budgets are for a fresh clone on two quiet
# cores; KESTREL_BUDGET_SCALE=N multiplies them on a machine that is shared
# or slower.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KESTREL_JOBS:-2}
scale=${KESTREL_BUDGET_SCALE:-1}
started=$SECONDS
over=()
budgets=0

# step NAME BUDGET_SECONDS COMMAND...
step() {
  local name=$1 budget=$(($2 * scale))
  shift 2
  budgets=$((budgets + budget))
  local begin=$SECONDS
  echo "==> $name (budget ${budget}s)"
  "$@"
  local took=$((SECONDS - begin))
  echo "==> $name: ${took}s of ${budget}s"
  if ((took > 2 * budget)); then
    over+=("$name took ${took}s, more than twice its budget of ${budget}s")
  fi
}

# run_tests PRESET BUILD_DIR: the preset's tests; when one fails, the end of
# its output is printed again last, where a truncated log still shows it.
run_tests() {
  ctest --preset "$1" && return 0
  local rc=$?
  scripts/show-failures.sh "$2" 40
  return "$rc"
}

step "install packages" 300 scripts/install-deps.sh
step "asan configure" 30 cmake --preset asan
step "asan build" 1020 cmake --build --preset asan -j"$jobs"
step "asan tests" 480 run_tests asan build/asan
step "tsan configure" 30 cmake --preset tsan
step "tsan-threads build" 600 cmake --build --preset tsan-threads -j"$jobs"
step "tsan-threads tests" 240 run_tests tsan-threads build/tsan

total=$((SECONDS - started))
echo "==> all steps passed in ${total}s (budget ${budgets}s)"
if ((${#over[@]} > 0)); then
  printf 'over budget: %s\n' "${over[@]}" >&2
  exit 1
fi
