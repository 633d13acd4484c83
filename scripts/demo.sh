#!/usr/bin/env bash
# The one-command demo: builds the agent and the reference cloud, sets up
# .local/demo on first use, then runs the cloud, a small web service on the
# device side and the agent with its default paths. Ctrl-C stops all three,
# with whatever they started.
#   scripts/demo.sh          run the demo (set up on first use)
#   scripts/demo.sh --fresh  throw away .local/demo and set it up anew
set -euo pipefail
cd "$(dirname "$0")/.."

demo=.local/demo
service_port=8080
if [ "${1:-}" = "--fresh" ]; then
  rm -rf "$demo"
fi

scripts/install-deps.sh
cmake --preset release >/dev/null
# A new user needs the result, not the compiler's output; it is kept for a
# look (and shown when the build fails).
build_log=build/release/demo-build.log
echo "building kestrel and kestrel-devcloud (log: $build_log)"
if ! cmake --build --preset release --target kestrel kestrel-devcloud >"$build_log" 2>&1; then
  tail -n 50 "$build_log"
  exit 1
fi
cloud=build/release/tools/devcloud/kestrel-devcloud
agent=build/release/agents/kestrel/kestrel

if [ ! -f "$demo/agent.json" ]; then
  "$cloud" init "$demo" --service-port "$service_port"
fi
if [ -f "$demo/agent/stopped.json" ]; then
  echo "The demo agent was stopped for good earlier (disable or decommission)."
  echo "Resume it with: $agent -resume   or start over with: scripts/demo.sh --fresh"
fi

# Each program runs as the leader of a process group of its own (setsid), so
# stopping the group also stops whatever it started: `python3` may be a
# wrapper script whose interpreter is a child of its own.
groups=()
start() {
  setsid "$@" &
  groups+=($!)
}
# Prefixes a program's lines; deaf to Ctrl-C, so the programs' last lines
# still show while they stop.
prefix() {
  trap '' INT
  exec sed -u "s/^/[$1] /"
}
stop_all() {
  trap '' INT TERM
  trap - EXIT
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for g in "${groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped"
}
trap stop_all INT TERM EXIT

mkdir -p "$demo/www"
echo "Hello from the device's web service" > "$demo/www/index.html"
start python3 -m http.server "$service_port" --bind 127.0.0.1 --directory "$demo/www" \
  >"$demo/service.log" 2>&1

start "$cloud" serve "$demo" > >(prefix cloud) 2>&1
for _ in $(seq 50); do
  "$cloud" status "$demo" >/dev/null 2>&1 && break
  sleep 0.2
done

start "$agent" > >(prefix agent) 2>&1

web=""
for _ in $(seq 100); do
  web=$("$cloud" status "$demo" 2>/dev/null | sed -n 's/.*exposed: web (port [0-9]*) → 127\.0\.0\.1:\([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$web" ] && break
  sleep 0.2
done

cat <<MSG

  kestrel demo is up.
  The device's web service (127.0.0.1:$service_port on the device) is reachable through the cloud:
      curl http://127.0.0.1:${web:-<see status>}/
  Operator actions (run from $(pwd)):
      $cloud status $demo
      $cloud update-targets --dir $demo 1 web=$service_port
      $cloud disable $demo
      $cloud decommission $demo
  Ctrl-C stops the cloud, the service and the agent.

MSG
wait
