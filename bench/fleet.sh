#!/usr/bin/env bash
# The fleet: N real kestrel agents, each with its own provisioning file and
# state directory, against one kestrel-devcloud on loopback; the cloud is
# restarted once they are all connected. See bench/README.md, "The fleet".
#
#   bench/fleet.sh [--agents N] [--start-rate N] [--agent PATH --cloud PATH]
#                  [--hold SECONDS] [--timeout SECONDS] [--out DIR]
#
# --agents 1000 by default, started --start-rate a second (5; 0: all at
# once, which on two cores shared with the cloud never enrolls a thousand
# within minutes); --hold (35 s) is how long the fleet stays
# connected before the restart and after it; --timeout (300 s) bounds each
# wait for the fleet to connect. Without --agent/--cloud it builds both with
# the release preset. Results go to bench/results/<timestamp>-fleet/
# (summary.json, table.md, chart.png, arrivals.dat, cloud samples).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/whole_path/lib.sh
source bench/whole_path/lib.sh

usage() { bench_usage 15; }

agents=1000 rate=5 agent="" cloud="" hold=35 timeout=300 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --agents) agents=$2; shift 2 ;;
    --start-rate) rate=$2; shift 2 ;;
    --agent) agent=$(realpath "$2"); shift 2 ;;
    --cloud) cloud=$(realpath "$2"); shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown argument $1" >&2; usage ;;
  esac
done
[[ "$agents" =~ ^[1-9][0-9]{0,3}$ ]] || usage
[[ "$hold" =~ ^[1-9][0-9]{0,3}$ ]] || usage
[[ "$rate" =~ ^[0-9]{1,4}$ ]] || usage
[[ "$timeout" =~ ^[1-9][0-9]{0,3}$ ]] || usage

if [ -z "$agent" ] || [ -z "$cloud" ]; then
  cmake --preset release >/dev/null
  cmake --build build/release --target kestrel kestrel-devcloud
fi
: "${agent:=$PWD/build/release/agents/kestrel/kestrel}"
: "${cloud:=$PWD/build/release/tools/devcloud/kestrel-devcloud}"
for f in "$agent" "$cloud"; do
  [ -x "$f" ] || { echo "not an executable: $f" >&2; exit 1; }
done
command -v gnuplot >/dev/null || bench_install gnuplot-nox
helper="$PWD/bench/fleet/fleet.py"
python=$(command -v /usr/bin/python3 || command -v python3)

stamp=$(date +%Y%m%d-%H%M%S)
results=${out:-bench/results/$stamp-fleet}
mkdir -p "$results/logs"
results=$(realpath "$results")
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
if awk -v l="${load_start%% *}" 'BEGIN { exit !(l >= 0.5) }'; then
  bench_say "load average is $load_start: other work on this machine will show in the figures"
fi

# Every process this run starts is one of these, ended on any way out.
agent_pids=() helper_pids=() cloud_pid=""
fleet_tmp=""
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# running PID: the process exists and has not exited (a child that exited
# stays a zombie until it is waited for, and kill -0 still reaches it).
running() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 1
  [ "$state" != Z ]
}

# stop_pids SECONDS PID...: SIGTERM to each, up to SECONDS for all of them
# to go, then SIGKILL to those left; sets killed to how many needed it.
killed=0
stop_pids() {
  local limit=$1 pid left i
  shift
  killed=0
  [ $# -gt 0 ] || return 0
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < limit * 10; i++)); do
    left=0
    for pid in "$@"; do
      if running "$pid"; then left=1; break; fi
    done
    [ "$left" = 1 ] || break
    sleep 0.1
  done
  for pid in "$@"; do
    if running "$pid"; then
      killed=$((killed + 1))
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

on_exit() {
  trap - EXIT INT TERM
  stop_pids 20 "${agent_pids[@]}"
  [ -z "$cloud_pid" ] || stop_pids 10 "$cloud_pid"
  stop_pids 5 "${helper_pids[@]}"
  if [ -n "$fleet_tmp" ] && [ -d "$fleet_tmp" ]; then rm -rf "$fleet_tmp"; fi
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fleet_tmp=$(mktemp -d /tmp/kestrel-fleet.XXXXXX)
dir=$fleet_tmp/cloud
port=$(bench_python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

bench_say "provisioning $agents devices"
t0=$(now_ms)
"$cloud" init "$dir" --port "$port" --devices "$agents" >"$results/logs/init.log"
init_ms=$(($(now_ms) - t0))

# stamp_log N: the stamper of the Nth cloud's log, started ahead so that its
# start-up does not delay the cloud's; it waits for the cloud to open the pipe.
stamp_log() {
  local fifo=$fleet_tmp/cloud-$1.fifo
  mkfifo "$fifo"
  # Above the fleet's priority, so that a line is stamped when it is written.
  nice -n -10 "$python" "$helper" stamp "$results/logs/cloud-$1.log" <"$fifo" &
  helper_pids+=($!)
}

# start_cloud N: the cloud, its log stamped line by line into cloud-N.log,
# and a sampler of its descriptors and memory into cloud-N.csv; waits until
# it serves.
start_cloud() {
  local n=$1 fifo=$fleet_tmp/cloud-$1.fifo log=$results/logs/cloud-$1.log
  # Two threads: the cloud shares two cores with a thousand agents here, and
  # a second thread doubles its share of the CPU. With one (serve's
  # default) its stop took 3.6 s instead of 1.0 and the fleet came back
  # 7.0 s after it served again instead of 5.7 (one run each, load 1.9 and 2.7:
  # bench/results/20261217-210743-fleet-one-thread and -211240-fleet-two-threads).
  "$cloud" serve "$dir" --threads 2 2>"$fifo" >/dev/null </dev/null &
  cloud_pid=$!
  nice -n -10 "$python" "$helper" sample "$cloud_pid" "$results/cloud-$n.csv" &
  helper_pids+=($!)
  for _ in $(seq 300); do
    grep -q ' Admin endpoint on ' "$log" 2>/dev/null && return 0
    running "$cloud_pid" || break
    sleep 0.1
  done
  bench_say "the cloud did not start; its log:"
  tail -n 5 "$log" >&2
  return 1
}

# wait_connected N: until N distinct devices connected in cloud-N.log, at
# most --timeout seconds; says how many did.
wait_connected() {
  local log=$results/logs/cloud-$1.log count=0 i
  for ((i = 0; i < timeout * 5; i++)); do
    count=$(grep -o 'Device [^ ]* connected from ' "$log" 2>/dev/null | sort -u | wc -l || true)
    [ "$count" -ge "$agents" ] && break
    sleep 0.2
  done
  bench_say "$count of $agents agents connected"
}

agent_memory() {
  printf '%s\n' "${agent_pids[@]}" >"$fleet_tmp/agents.list"
  bench_python "$helper" memory "$fleet_tmp/agents.list"
}

stamp_log 1
start_cloud 1
bench_say "starting $agents agents"
nice -n -10 "$python" "$helper" spawn "$agent" "$dir/devices" "$agents" "$rate" \
  "$fleet_tmp/agent.pids" &
helper_pids+=($!)
for _ in $(seq $((10 * timeout))); do
  [ -f "$fleet_tmp/agent.pids" ] && break
  sleep 0.1
done
[ -f "$fleet_tmp/agent.pids" ] || { bench_say "the agents did not start"; exit 1; }
{
  read -r spawn_start spawn_end
  mapfile -t agent_pids
} <"$fleet_tmp/agent.pids"
wait_connected 1
bench_say "holding for ${hold}s"
sleep "$hold"
memory_connected=$(agent_memory)

stamp_log 2
bench_say "restarting the cloud"
stop_at=$(now_ms)
stop_pids 30 "$cloud_pid"
stopped_at=$(now_ms)
old_cloud_killed=$([ "$killed" = 0 ] && echo false || echo true)
[ "$killed" = 0 ] || bench_say "the cloud outlived 30 s after SIGTERM and was killed"
restart_at=$(now_ms)
start_cloud 2
wait_connected 2
bench_say "holding for ${hold}s"
sleep "$hold"
memory_reconnected=$(agent_memory)
end_at=$(now_ms)

retries=$(bench_python "$helper" retries "$dir/devices" $((stop_at / 1000)))
(cd "$dir/devices" && find . -name agent.log -print0 | tar --null -T - -czf "$results/logs/agents.tar.gz")

cat >"$results/meta.json" <<JSON
{
  "agents": $agents,
  "hold_s": $hold,
  "start_rate": $rate,
  "old_cloud_killed": $old_cloud_killed,
  "init_s": $(awk -v ms="$init_ms" 'BEGIN { printf "%.3f", ms / 1000 }'),
  "agent": "$(realpath --relative-to=. "$agent")",
  "agent_sha256": "$(sha256sum "$agent" | cut -d' ' -f1)",
  "cloud": "$(realpath --relative-to=. "$cloud")",
  "cloud_sha256": "$(sha256sum "$cloud" | cut -d' ' -f1)",
  "load_start": "$load_start",
  "load_end": "$(cut -d' ' -f1-3 /proc/loadavg)",
  "host": {"cpus": $(nproc), "kernel": "$(uname -r)",
           "mem_total_kib": $(awk '/MemTotal/ { print $2 }' /proc/meminfo),
           "nofile": "$(ulimit -Sn)/$(ulimit -Hn)"},
  "events_ms": {"spawn_start": $spawn_start, "spawn_end": $spawn_end, "stop": $stop_at,
                "stopped": $stopped_at, "restart": $restart_at, "end": $end_at},
  "agent_memory": {"connected": $memory_connected, "reconnected": $memory_reconnected},
  "retry_delays_after_restart": $retries
}
JSON
bench_python "$helper" report "$results"
ready_s=$(bench_python -c 'import json, sys
ms = json.load(open(sys.argv[1]))["after_restart"].get("cloud_ready_ms")
print(ms / 1000 if ms is not None else 0)' "$results/summary.json")
gnuplot -e "datafile='$results/chart.dat'; outfile='$results/chart.png'; agents=$agents; ready=$ready_s" \
  bench/fleet/chart.gp
bench_say "results in $results"
