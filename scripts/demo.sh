#!/usr/bin/env bash
# The one-command demo: builds the agent and the reference cloud, sets up
# .local/demo on first use, then runs the cloud, a small web service on the
# device side and the agent with its default paths. Ctrl-C stops all three.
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
cmake --build --preset release --target kestrel kestrel-devcloud
cloud=build/release/tools/devcloud/kestrel-devcloud
agent=build/release/agents/kestrel/kestrel

if [ ! -f "$demo/agent.json" ]; then
  "$cloud" init "$demo" --service-port "$service_port"
fi
if [ -f "$demo/agent/stopped.json" ]; then
  echo "The demo agent was stopped for good earlier (disable or decommission)."
  echo "Resume it with: $agent -resume   or start over with: scripts/demo.sh --fresh"
fi

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped"
}
trap stop_all INT TERM EXIT

mkdir -p "$demo/www"
echo "Hello from the device's web service" > "$demo/www/index.html"
python3 -m http.server "$service_port" --bind 127.0.0.1 --directory "$demo/www" \
  >"$demo/service.log" 2>&1 &
pids+=($!)

"$cloud" serve "$demo" > >(sed -u 's/^/[cloud] /') 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  "$cloud" status "$demo" >/dev/null 2>&1 && break
  sleep 0.2
done

"$agent" > >(sed -u 's/^/[agent] /') 2>&1 &
pids+=($!)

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
