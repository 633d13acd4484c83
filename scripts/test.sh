#!/usr/bin/env bash
# The test command of CI and of the README: every test (fuzz corpus replays
# included) under AddressSanitizer and UndefinedBehaviorSanitizer with
# warnings as errors, then the tests that start threads again under
# ThreadSanitizer. Each step prints its time against its budget; a step that
# passes but takes more than twice its budget fails the run, so a slow
# creep is seen before CI outgrows its 45 minutes. Budgets are for a fresh
# clone on two quiet cores; KESTREL_BUDGET_SCALE=N multiplies them on a
# machine that is shared or slower.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KESTREL_JOBS:-2}
scale=${KESTREL_BUDGET_SCALE:-1}
started=$SECONDS
over=()

# step NAME BUDGET_SECONDS COMMAND...
step() {
  local name=$1 budget=$(($2 * scale))
  shift 2
  local begin=$SECONDS
  echo "==> $name (budget ${budget}s)"
  "$@"
  local took=$((SECONDS - begin))
  echo "==> $name: ${took}s of ${budget}s"
  if ((took > 2 * budget)); then
    over+=("$name took ${took}s, more than twice its budget of ${budget}s")
  fi
}

step "install packages" 300 scripts/install-deps.sh
step "asan configure" 60 cmake --preset asan
step "asan build" 1200 cmake --build --preset asan -j"$jobs"
step "asan tests" 600 ctest --preset asan
step "tsan configure" 60 cmake --preset tsan
step "tsan build (thread tests)" 900 cmake --build --preset tsan-threads -j"$jobs"
step "tsan tests (label threads)" 420 ctest --preset tsan-threads

total=$((SECONDS - started))
echo "==> all steps passed in ${total}s (budget $((2700 * scale))s)"
if ((${#over[@]} > 0)); then
  printf 'over budget: %s\n' "${over[@]}" >&2
  exit 1
fi
