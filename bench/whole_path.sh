#!/usr/bin/env bash
# The whole-path benchmark: one relayed connection through the real
# kestrel-devcloud and kestrel on loopback, against direct loopback TCP, a
# TLS 1.3 pair and ssh -R measured in the same run. See bench/README.md.
#
#   bench/whole_path.sh [--agent PATH --cloud PATH] [--before PATH] [--rounds N]
#                       [--bytes SIZE] [--connects N] [--pings N] [--busy SIZE]
#                       [--wakeup-s N] [--skip ssh] [--skip stunnel]
#                       [--out DIR] [--quick]
#
# Without --agent/--cloud it builds both with the release preset. --before
# adds a second agent (a build from before a change, or the same binary for
# the spread) on a cloud of its own, measured in the same rounds. Results go
# to bench/results/<timestamp>/ (raw.jsonl, meta.json, summary.json,
# table.md, chart.png) and the table is printed at the end.
# shellcheck disable=SC2154 # the pids are set by bench_spawn through printf -v
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/whole_path/lib.sh
source bench/whole_path/lib.sh

usage() { bench_usage 15; }

agent="" cloud="" before="" rounds=5 bytes=1G connects=200 pings=2000 busy=100M
out="" quick=0 skip_ssh=0 skip_stunnel=0 settle_ms=500 wakeup_s=60
# --quick sets smaller defaults, which the other options still override.
for arg in "$@"; do
  if [ "$arg" = --quick ]; then
    quick=1 rounds=3 bytes=64M connects=50 pings=300 busy=16M settle_ms=200 wakeup_s=15
  fi
done
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$(realpath "$2"); shift 2 ;;
    --cloud) cloud=$(realpath "$2"); shift 2 ;;
    --before) before=$(realpath "$2"); shift 2 ;;
    --wakeup-s) wakeup_s=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --connects) connects=$2; shift 2 ;;
    --pings) pings=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --skip)
      case "$2" in
        ssh) skip_ssh=1 ;;
        stunnel) skip_stunnel=1 ;;
        *) usage ;;
      esac
      shift 2 ;;
    --quick) shift ;;
    -h|--help) usage ;;
    *) echo "unknown argument $1" >&2; usage ;;
  esac
done
for n in "$rounds" "$connects" "$pings"; do
  [[ "$n" =~ ^[1-9][0-9]{0,6}$ ]] || usage
done
[[ "$wakeup_s" =~ ^[0-9]{1,4}$ ]] || usage
for size in "$bytes" "$busy"; do
  [[ "$size" =~ ^[1-9][0-9]*[kKmMgG]?$ ]] || usage
done

bench_build "$agent" "$cloud"
: "${agent:=$PWD/build/release/agents/kestrel/kestrel}"
: "${cloud:=$PWD/build/release/tools/devcloud/kestrel-devcloud}"
load=$PWD/build/release/bench/bench_load
tls=$PWD/build/release/bench/bench_tls
for f in "$agent" "$cloud" "$load" "$tls" ${before:+"$before"}; do
  [ -x "$f" ] || { echo "not an executable: $f" >&2; exit 1; }
done
[ "$skip_ssh" = 1 ] || bench_install openssh-server openssh-client
[ "$skip_stunnel" = 1 ] || bench_install stunnel4
command -v gnuplot >/dev/null || bench_install gnuplot-nox

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
if awk -v l="${load_start%% *}" 'BEGIN { exit !(l >= 0.5) }'; then
  bench_say "load average is $load_start: other work on this machine will show in the figures"
fi

stamp=$(date +%Y%m%d-%H%M%S)
results=${out:-bench/results/$stamp}
mkdir -p "$results/logs"
raw="$results/raw.jsonl"
: >"$raw"
bench_setup_traps
bench_tmp=$(mktemp -d /tmp/kestrel-bench.XXXXXX)
logs="$results/logs"

bench_say "starting the service, the TLS server, the reference cloud and the agent"
bench_start_service "$load" "$logs"
bench_start_tls "$tls" "$load" "$bench_tmp" "$logs"
bench_start_kestrel "$agent" "$cloud" "$load" "$bench_tmp/kestrel" "$logs" "$service_port"
cloud_tls=$(bench_tls_offer "$kestrel_cloud_port" "$bench_tmp/kestrel/ca.pem")
if [ -n "$before" ]; then
  bench_say "starting a second cloud and the agent from before"
  after_entry=$kestrel_entry after_pid=$agent_pid after_cloud_pid=$cloud_pid
  mkdir -p "$logs/before"
  bench_start_kestrel "$before" "$cloud" "$load" "$bench_tmp/before" "$logs/before" "$service_port"
  before_entry=$kestrel_entry before_pid=$agent_pid before_cloud_pid=$cloud_pid
  kestrel_entry=$after_entry agent_pid=$after_pid cloud_pid=$after_cloud_pid
fi
if [ "$skip_ssh" = 0 ]; then
  bench_say "starting sshd and ssh -R"
  bench_start_ssh "$load" "$bench_tmp" "$logs" "$service_port"
fi

if [ "$skip_stunnel" = 0 ]; then
  bench_say "starting the stunnel pair"
  bench_start_stunnel "$load" "$bench_tmp" "$logs" "$service_port"
fi

paths=(direct tls)
[ "$skip_ssh" = 0 ] && paths+=(ssh)
[ "$skip_stunnel" = 0 ] && paths+=(stunnel)
paths+=(kestrel)
[ -n "$before" ] && paths+=(before)
declare -A entry tool extra watch
entry[direct]=$service_port tool[direct]=$load extra[direct]="" watch[direct]="--watch service=$service_pid"
entry[tls]=$tls_port tool[tls]=$tls extra[tls]="--ca $tls_ca" watch[tls]="--watch server=$tls_pid"
entry[kestrel]=$kestrel_entry tool[kestrel]=$load extra[kestrel]=""
watch[kestrel]="--watch agent=$agent_pid --watch cloud=$cloud_pid --watch service=$service_pid"
if [ -n "$before" ]; then
  entry[before]=$before_entry tool[before]=$load extra[before]=""
  watch[before]="--watch agent=$before_pid --watch cloud=$before_cloud_pid --watch service=$service_pid"
fi
if [ "$skip_stunnel" = 0 ]; then
  entry[stunnel]=$stunnel_entry tool[stunnel]=$load extra[stunnel]=""
  watch[stunnel]="--watch device=$stunnel_device_pid --watch entry=$stunnel_entry_pid --watch service=$service_pid"
fi
if [ "$skip_ssh" = 0 ]; then
  entry[ssh]=$ssh_entry tool[ssh]=$load extra[ssh]=""
  watch[ssh]="--watch ssh=$ssh_pid --watch-tree sshd=$sshd_pid --watch service=$service_pid"
fi

# measure PATH SECONDS COMMAND [OPTIONS...]: one measurement, bounded; its
# JSON line (or the reason it failed) goes to raw.jsonl.
measure() {
  local path=$1 limit=$2 command=$3 status=0
  shift 3
  # shellcheck disable=SC2086 # extra and watch hold several words
  timeout --foreground -k 5 "$limit" "${tool[$path]}" "$command" --port "${entry[$path]}" \
    --path "$path" ${extra[$path]} "$@" >>"$raw" 2>>"$logs/client.log" || status=$?
  # timeout passes on Ctrl-C as a status, which bash would not take for an interrupt.
  case "$status" in
    130) exit 130 ;;
    143) exit 143 ;;
  esac
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    printf '{"path":"%s","failed":"%s timed out after %ss"}\n' "$path" "$command" "$limit" >>"$raw"
  fi
  [ "$status" = 0 ] || bench_say "$path $command failed (status $status)"
}

# Memory first, while the agent and ssh have served no forward yet; the
# wake-ups idle and with 8 idle forwards in the same pass.
forwards=1,8,128
memory_limit=$((300 + 2 * wakeup_s))
bench_say "memory: agent idle, with $forwards idle forwards, busy ($busy each way), closed"
measure kestrel "$memory_limit" memory --pid "$agent_pid" --forwards "$forwards" --busy-bytes "$busy" \
  --settle-ms "$settle_ms" --wakeup-s "$wakeup_s" || true
if [ -n "$before" ]; then
  bench_say "memory: the agent from before, the same steps"
  measure before "$memory_limit" memory --pid "$before_pid" --forwards "$forwards" \
    --busy-bytes "$busy" --settle-ms "$settle_ms" --wakeup-s "$wakeup_s" || true
fi
if [ "$skip_ssh" = 0 ]; then
  bench_say "memory: ssh -R, the same steps"
  measure ssh "$memory_limit" memory --pid "$ssh_pid" --forwards "$forwards" --busy-bytes "$busy" \
    --settle-ms "$settle_ms" --wakeup-s "$wakeup_s" || true
fi
for p in "${paths[@]}"; do
  measure "$p" 30 wait --timeout-s 20 || true
done

# Rounds interleave the paths, so that a change in the machine's load
# touches all of them alike.
for ((r = 1; r <= rounds; r++)); do
  order=("${paths[@]}")
  # The two agents swap places every other round, so neither always runs
  # right after the other.
  if [ -n "$before" ] && ((r % 2 == 0)); then
    order[${#order[@]}-2]=before order[${#order[@]}-1]=kestrel
  fi
  for p in "${order[@]}"; do
    bench_say "round $r/$rounds: $p, $bytes each way"
    # shellcheck disable=SC2086
    measure "$p" 600 push --bytes "$bytes" --round "$r" ${watch[$p]} || true
    # shellcheck disable=SC2086
    measure "$p" 600 pull --bytes "$bytes" --round "$r" ${watch[$p]} || true
  done
done
for p in "${paths[@]}"; do
  bench_say "$p: $pings round trips of one byte, $connects connects"
  measure "$p" 300 ping --count "$pings" || true
  measure "$p" 600 setup --count "$connects" || true
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

bench_python - "$results/meta.json" <<PY
import json, os, platform, subprocess, sys
def run(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout.strip()
    except Exception:
        return ""
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
meta = {
    "started": "$stamp", "quick": $quick == 1, "rounds": $rounds, "bytes_text": "$bytes",
    "connects": $connects, "pings": $pings, "busy_text": "$busy", "forwards": "$forwards",
    "load_start": "$load_start", "load_end": "$load_end",
    "agent": "$(realpath --relative-to=. "$agent")", "cloud": "$(realpath --relative-to=. "$cloud")",
    "before": "$(if [ -n "$before" ]; then realpath --relative-to=. "$before"; fi)" or None,
    "before_sha256": run("sha256sum", "$before").split(" ")[0][:16] if "$before" else None,
    "wakeup_s": $wakeup_s,
    "agent_sha256": run("sha256sum", "$agent").split(" ")[0][:16],
    "cloud_sha256": run("sha256sum", "$cloud").split(" ")[0][:16],
    "commit": run("git", "rev-parse", "--short", "HEAD"),
    "host": {"cpus": os.cpu_count(), "cpu_model": model, "kernel": platform.release()},
    "openssl": run("openssl", "version"),
    "cloud_tls": "$cloud_tls",
    "ssh": subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip() if $skip_ssh == 0 else None,
    "stunnel": subprocess.run(["stunnel", "-version"], capture_output=True, text=True).stderr.splitlines()[0].strip() if $skip_stunnel == 0 else None,
}
json.dump(meta, open(sys.argv[1], "w"), indent=2)
PY
bench_stop_all
bench_python bench/whole_path/report.py "$results"
if command -v gnuplot >/dev/null; then
  gnuplot -e "datafile='$results/chart.dat'; outfile='$results/chart.png'; title='kestrel whole-path benchmark $stamp (load $load_start)'" \
    bench/whole_path/chart.gp 2>>"$logs/gnuplot.log" || bench_say "no chart (see $logs/gnuplot.log)"
fi
bench_say "results in $results"
