#!/usr/bin/env bash
# The test command of CI and of the README: every test (fuzz corpus replays
# included) on the dev preset, warnings as errors. Each step prints its time
# against its budget, so a slow creep is seen before CI outgrows its 45
# minutes; a step that passes but takes more than twice its budget fails the
# run. Budgets are for a fresh clone on two quiet cores;
# KESTREL_BUDGET_SCALE=N multiplies them on a machine that is shared or
# slower. The asan and tsan-threads presets run the same tests under the
# sanitizers (see the README); they join this command once every test is
# clean under them.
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
step "dev configure" 60 cmake --preset dev
step "dev build" 1200 cmake --build --preset dev -j"$jobs"
step "dev tests" 600 ctest --preset dev

total=$((SECONDS - started))
echo "==> all steps passed in ${total}s (budget $((2160 * scale))s)"
if ((${#over[@]} > 0)); then
  printf 'over budget: %s\n' "${over[@]}" >&2
  exit 1
fi
