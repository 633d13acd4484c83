#!/usr/bin/env bash
# Where the agent and the reference cloud spend their time while one relayed
# connection carries BYTES each way: a cpu-clock profile with call graphs
# (perf record) and the system calls per GiB (the syscalls:sys_enter_*
# tracepoints, or strace -c when those are missing), per process and
# direction. See bench/README.md.
#
#   bench/profile.sh [--agent PATH --cloud PATH] [--bytes SIZE] [--out DIR] [--quick]
#
# Writes profile.md, the perf reports and the syscall counts to
# bench/results/<timestamp>-profile/ and prints profile.md.
# shellcheck disable=SC2154 # the pids are set by bench_spawn through printf -v
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/whole_path/lib.sh
source bench/whole_path/lib.sh

usage() { bench_usage 11; }

agent="" cloud="" bytes=1G out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$(realpath "$2"); shift 2 ;;
    --cloud) cloud=$(realpath "$2"); shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --quick) bytes=64M; shift ;;
    -h|--help) usage ;;
    *) echo "unknown argument $1" >&2; usage ;;
  esac
done

bench_build "$agent" "$cloud"
: "${agent:=$PWD/build/release/agents/kestrel/kestrel}"
: "${cloud:=$PWD/build/release/tools/devcloud/kestrel-devcloud}"
load=$PWD/build/release/bench/bench_load
command -v perf >/dev/null || bench_install linux-perf
command -v strace >/dev/null || bench_install strace

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
stamp=$(date +%Y%m%d-%H%M%S)
results=${out:-bench/results/$stamp-profile}
mkdir -p "$results/logs"
logs="$results/logs"
raw="$results/raw.jsonl"
: >"$raw"
bench_setup_traps
bench_tmp=$(mktemp -d /tmp/kestrel-profile.XXXXXX)

bench_start_service "$load" "$logs"
bench_start_kestrel "$agent" "$cloud" "$load" "$bench_tmp/kestrel" "$logs" "$service_port"
timeout --foreground 30 "$load" wait --port "$kestrel_entry" >/dev/null

tracepoints=0
perf stat -e 'syscalls:sys_enter_write' -x, -o /dev/null true 2>/dev/null && tracepoints=1

# perf_run NAME PID PERF-COMMAND [OPTIONS...]: starts perf on PID with its
# events off and waits until it has attached (its acknowledgement on the
# control fifo), so the transfer that follows is counted whole.
declare -A perf_pids
perf_run() {
  local name=$1 pid=$2 command=$3 reply started
  shift 3
  mkfifo "$bench_tmp/$name.ctl" "$bench_tmp/$name.ack"
  bench_spawn started "$logs/perf-$name.log" perf "$command" --delay=-1 \
    --control="fifo:$bench_tmp/$name.ctl,$bench_tmp/$name.ack" -p "$pid" "$@"
  perf_pids[$name]=$started
  exec {ctl_fd}<>"$bench_tmp/$name.ctl" {ack_fd}<>"$bench_tmp/$name.ack"
  echo enable >&"$ctl_fd"
  if ! read -r -t 30 -u "$ack_fd" reply || [ "$reply" != ack ]; then
    bench_say "perf did not attach to $name"
    return 1
  fi
  exec {ctl_fd}>&- {ack_fd}>&-
}

# perf_finish NAME: ends perf NAME and waits (bounded) for it to write its file.
perf_finish() {
  local pid=${perf_pids[$1]}
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 100); do bench_alive "$pid" || break; sleep 0.1; done
  wait "$pid" 2>/dev/null || true
  rm -f "$bench_tmp/$1.ctl" "$bench_tmp/$1.ack"
}

transfer() {
  timeout --foreground 600 "$load" "$1" --port "$kestrel_entry" --bytes "$bytes" \
    --path kestrel --watch agent="$agent_pid" --watch cloud="$cloud_pid" >>"$raw"
}

for direction in push pull; do
  bench_say "$direction $bytes: counting system calls"
  if [ "$tracepoints" = 1 ]; then
    for who in agent cloud; do
      pid_var="${who}_pid"
      perf_run "stat-$who-$direction" "${!pid_var}" stat -e 'syscalls:sys_enter_*' -x, \
        -o "$results/syscalls-$who-$direction.csv"
    done
    transfer "$direction"
    perf_finish "stat-agent-$direction"
    perf_finish "stat-cloud-$direction"
  else
    for who in agent cloud; do
      pid_var="${who}_pid"
      bench_spawn "strace_$who" "$logs/strace-$who.log" strace -c -f -p "${!pid_var}" \
        -o "$results/strace-$who-$direction.txt"
    done
    # strace says nothing when it has attached; give it a moment.
    sleep 1
    transfer "$direction"
    kill -INT "$strace_agent" "$strace_cloud" 2>/dev/null || true
    wait "$strace_agent" "$strace_cloud" 2>/dev/null || true
  fi

  bench_say "$direction $bytes: cpu-clock profile"
  for who in agent cloud; do
    pid_var="${who}_pid"
    perf_run "record-$who-$direction" "${!pid_var}" record -e cpu-clock -g \
      -o "$bench_tmp/$who-$direction.data"
  done
  transfer "$direction"
  for who in agent cloud; do
    perf_finish "record-$who-$direction"
    perf report -i "$bench_tmp/$who-$direction.data" --stdio --no-children \
      --fields overhead,dso,sym --percent-limit 0.5 -g none 2>/dev/null |
      sed 's/[[:space:]]*$//' >"$results/top-$who-$direction.txt" || true
    perf report -i "$bench_tmp/$who-$direction.data" --stdio --no-children \
      --sort dso --percent-limit 0.5 -g none 2>/dev/null |
      sed 's/[[:space:]]*$//' >"$results/objects-$who-$direction.txt" || true
    perf report -i "$bench_tmp/$who-$direction.data" --stdio --no-children \
      --fields overhead,sym --percent-limit 2 -g caller,0.5,callee,function,percent 2>/dev/null |
      sed 's/[[:space:]]*$//' >"$results/callers-$who-$direction.txt" || true
  done
done
bench_stop_all
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

bench_python - "$results" "$tracepoints" "$stamp" "$load_start" "$load_end" "$(realpath --relative-to=. "$agent")" "$(realpath --relative-to=. "$cloud")" <<'PY'
import json, re, sys
from pathlib import Path

results, tracepoints = Path(sys.argv[1]), sys.argv[2] == "1"
stamp, load_start, load_end, agent, cloud = sys.argv[3:8]
GIB = float(1 << 30)
runs = {}
for line in (results / "raw.jsonl").read_text().splitlines():
    r = json.loads(line)
    if "result" in r:
        runs.setdefault(r["result"]["kind"], []).append(r["result"])

def syscalls(who, direction):
    counts = {}
    if tracepoints:
        f = results / f"syscalls-{who}-{direction}.csv"
        for row in f.read_text().splitlines() if f.exists() else []:
            parts = row.split(",")
            if len(parts) > 2 and parts[0].strip().isdigit() and int(parts[0]) > 0:
                counts[parts[2].replace("syscalls:sys_enter_", "")] = int(parts[0])
    else:
        f = results / f"strace-{who}-{direction}.txt"
        for row in f.read_text().splitlines() if f.exists() else []:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", row)
            if m:
                counts[m.group(2)] = int(m.group(1))
    return counts

def objects(who, direction):
    f = results / f"objects-{who}-{direction}.txt"
    rows = []
    for row in f.read_text().splitlines() if f.exists() else []:
        m = re.match(r"\s*([\d.]+)%\s+(\S+)", row)
        if m:
            rows.append(f"{m.group(2)} {float(m.group(1)):.0f}%")
    return ", ".join(rows)

def top_symbols(who, direction, n=12):
    f = results / f"top-{who}-{direction}.txt"
    rows = []
    for row in f.read_text().splitlines() if f.exists() else []:
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)$", row)
        if m:
            symbol = m.group(3).strip()
            rows.append((float(m.group(1)), m.group(2),
                         symbol if len(symbol) <= 120 else symbol[:117] + "..."))
    return rows[:n]

out = [f"Profile {stamp}: agent `{agent}`, cloud `{cloud}`; load average {load_start} at the start, "
       f"{load_end} at the end. The runs below are slowed by perf itself.\n"]
for direction, title in (("push", "entry → service"), ("pull", "service → entry")):
    moved = runs.get(direction, [])
    out.append(f"## {title} ({direction})\n")
    for r in moved:
        cpu = r["cpu_s"]
        gib = r["bytes"] / GIB
        out.append(f"- {r['bytes'] / GIB:.2f} GiB at {r['mb_per_s']:.0f} MB/s; agent "
                   f"{cpu.get('agent', float('nan')) / gib:.2f} CPU-s/GiB, cloud "
                   f"{cpu.get('cloud', float('nan')) / gib:.2f} CPU-s/GiB")
    gib = moved[0]["bytes"] / GIB if moved else 1.0
    out.append("")
    for who in ("agent", "cloud"):
        counts = syscalls(who, direction)
        total = sum(counts.values())
        out.append(f"### {who}: system calls per GiB ({'perf tracepoints' if tracepoints else 'strace -c'}), "
                   f"{total / gib:,.0f} in all\n")
        out.append("| system call | per GiB |")
        out.append("|---|---|")
        for name, n in sorted(counts.items(), key=lambda kv: -kv[1])[:12]:
            out.append(f"| {name} | {n / gib:,.0f} |")
        out.append("")
        out.append(f"### {who}: top symbols (cpu-clock, self time)\n")
        out.append(f"By object: {objects(who, direction)}\n")
        out.append("| % | object | symbol |")
        out.append("|---|---|---|")
        for pct, dso, sym in top_symbols(who, direction):
            out.append(f"| {pct:.1f} | {dso} | `{sym}` |")
        out.append("")
(results / "profile.md").write_text("\n".join(out) + "\n")
print("\n".join(out))
PY
bench_say "profile in $results"
