#!/usr/bin/env bash
# Runs an agent binary against the reference cloud and reports its size and
# its memory once connected and idle (past a heartbeat), from
# /proc/PID/status. The cloud is named `localhost`, so the run also shows
# that the binary resolves a host name (through /etc/hosts).
#   scripts/measure-agent.sh [AGENT [KESTREL-DEVCLOUD]]
# Defaults: the release-static agent and the release reference cloud.
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${1:-build/release-static/agents/kestrel/kestrel}
cloud=${2:-build/release/tools/devcloud/kestrel-devcloud}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for the line $1 in the file $3.
wait_for() {
  for _ in $(seq "$2"); do
    grep -q "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no \"$1\" in $3:" >&2
  cat "$3" >&2
  return 1
}

"$cloud" init "$work" >/dev/null
sed -i 's|"cloudUrl":"https://127\.0\.0\.1:|"cloudUrl":"https://localhost:|' "$work/agent.json"
"$cloud" serve "$work" >"$work/cloud.log" 2>&1 &
pids+=($!)
wait_for "Listening on" 100 "$work/cloud.log"

"$agent" -config "$work/agent.json" -state "$work/agent" >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for "Agent connected" 300 "$work/agent.log"
# Idle: past the first heartbeats (every 10 s) and their allocations.
sleep 12

echo "agent     $agent"
echo "size      $(stat -c %s "$agent") bytes"
echo "cloud     $(grep -o '"cloudUrl":"[^"]*"' "$work/agent.json")"
grep -E '^(VmRSS|RssAnon|RssFile|RssShmem|Threads):' "/proc/$agent_pid/status"
# What only the agent can free: its anonymous memory, and its share of all.
grep -E '^(Pss|Pss_Anon|Anonymous):' "/proc/$agent_pid/smaps_rollup"
