#!/usr/bin/env bash
# Builds the fuzz preset (clang-14, libFuzzer, ASan, UBSan) and runs each
# fuzz target for the given time, two at a time. New inputs go to a work
# directory, never into the committed corpus (fuzz/corpus/<target>), which
# is only read. At the end it prints, per target: executions, the final
# coverage (cov and ft of libFuzzer's last status line) and the findings
# (files libFuzzer wrote for crashes, leaks, timeouts and memory limits).
#
#   scripts/fuzz.sh [seconds] [target...]    (default: 600 s, every target)
#
# Work directory: build/fuzz/work/<target>/{corpus,findings,log}. A finding
# is reproduced with build/fuzz/fuzz/fuzz_<target> <file>; once fixed, copy
# it into fuzz/corpus/<target>/ so the replay tests keep it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
all=(control_message stored_file pem base64 url key_fold options enrollment_response upgrade_response
  message_stream)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
parallel=${KESTREL_FUZZ_JOBS:-2}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# A smaller quarantine than ASan's 256 MiB: the network targets allocate
# large TLS and HTTP buffers on every run, and fresh pages for each cost
# more than the run itself.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

work=build/fuzz/work
bin=build/fuzz/fuzz

# The options of one target's run, beyond the common ones.
target_options() {
  case "$1" in
    control_message | stored_file | key_fold) echo "-dict=fuzz/dict/json.dict" ;;
    enrollment_response | upgrade_response) echo "-dict=fuzz/dict/http.dict -malloc_limit_mb=64" ;;
    message_stream) echo "-malloc_limit_mb=64" ;;
  esac
}

run_target() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  # shellcheck disable=SC2046
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" $(target_options "$t") \
    "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 || true
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
running=0
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
  echo "$(date +%T) start $t (${seconds}s)"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-22s %12s %8s %8s %s\n' target executions cov ft findings
for t in "${targets[@]}"; do
  dir=$work/$t
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | tail -1 | awk '{print $2}')
  status=$(grep -E '^#[0-9]+' "$dir/log" | grep 'cov:' | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  findings=$(find "$dir/findings" -type f | sort | tr '\n' ' ')
  printf '%-22s %12s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${findings:-none}"
done
