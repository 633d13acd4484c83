# shellcheck shell=bash
# Shell pieces shared by bench/whole_path.sh and bench/profile.sh: building,
# starting every process of a path in a process group of its own, and
# stopping them all again. Sourced from the repository root, with set -euo pipefail.

bench_pids=()
bench_tmp=""

bench_say() { echo "[bench] $*" >&2; }

# bench_usage LAST: prints the calling script's header comment, lines 2 to
# LAST, as its usage, and exits with status 2.
bench_usage() {
  sed -n "2,$1p" "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

bench_python() {
  if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else python3 "$@"; fi
}

# bench_install PACKAGE...: installs the Debian packages that are missing.
bench_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  bench_say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# bench_build AGENT CLOUD: builds the load generator and the TLS pair with the
# release preset, and the agent and the cloud unless both were given.
bench_build() {
  local targets=(bench_load bench_tls)
  [ -z "$1" ] && targets+=(kestrel)
  [ -z "$2" ] && targets+=(kestrel-devcloud)
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target "${targets[@]}"
}

# bench_spawn VAR LOG COMMAND...: starts COMMAND in a session (and process
# group) of its own, output to LOG, and sets VAR to its pid, which is also its
# process group.
bench_spawn() {
  local var=$1 log=$2 pid
  shift 2
  setsid "$@" >"$log" 2>&1 </dev/null &
  pid=$!
  bench_pids+=("$pid")
  printf -v "$var" '%s' "$pid"
}

bench_alive() { kill -0 "$1" 2>/dev/null; }

# Stops every process group started by bench_spawn, newest first and one at
# a time (the agent ends before its cloud): SIGTERM, up to 5 s to go, then
# SIGKILL. Removes the temporary directory.
bench_stop_all() {
  local i pid
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    pid=${bench_pids[i]}
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      bench_alive "$pid" || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_pids=()
  if [ -n "$bench_tmp" ] && [ -d "$bench_tmp" ]; then rm -rf "$bench_tmp"; fi
}

bench_on_exit() {
  trap - EXIT INT TERM
  bench_stop_all
}

# bench_setup_traps: everything started is stopped on any way out.
bench_setup_traps() {
  trap bench_on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# bench_wait_for SECONDS COMMAND...: retries COMMAND every 0.1 s until it
# succeeds; fails after SECONDS.
bench_wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

bench_listening() { [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }

# bench_start_service LOAD LOGDIR: the echo/sink/generator service; sets
# service_port and service_pid.
bench_start_service() {
  local load=$1 logs=$2
  service_port=$("$load" free-port)
  bench_spawn service_pid "$logs/service.log" "$load" serve --port "$service_port"
  bench_wait_for 10 bench_listening "$service_port" || { bench_say "the service did not start"; return 1; }
}

bench_exposed_port() {
  "$1" status "$2" 2>/dev/null |
    sed -n 's/.*exposed: web (port [0-9]*) → 127\.0\.0\.1:\([0-9]*\).*/\1/p' | head -n 1
}

# bench_start_kestrel AGENT CLOUD LOAD DIR LOGDIR SERVICE_PORT: a fresh demo
# setup whose agent may hold 128 forwards, the cloud and the agent; waits
# until the cloud exposes the device's service. Sets kestrel_entry,
# kestrel_cloud_port, agent_pid and cloud_pid. No forward has been opened
# when it returns.
bench_start_kestrel() {
  local agent=$1 cloud=$2 load=$3 dir=$4 logs=$5 port=$6
  kestrel_cloud_port=$("$load" free-port)
  "$cloud" init "$dir" --port "$kestrel_cloud_port" --service-port "$port" >"$logs/init.log"
  bench_python - "$dir/agent.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    config = json.load(f)
config["maxConnections"] = 128
with open(path, "w") as f:
    f.write(json.dumps(config))
PY
  bench_spawn cloud_pid "$logs/cloud.log" "$cloud" serve "$dir"
  bench_wait_for 20 "$cloud" status "$dir" || { bench_say "the cloud did not start"; return 1; }
  bench_spawn agent_pid "$logs/agent.log" "$agent" -config "$dir/agent.json" -state "$dir/agent"
  kestrel_entry=""
  for _ in $(seq 300); do
    kestrel_entry=$(bench_exposed_port "$cloud" "$dir")
    [ -n "$kestrel_entry" ] && break
    bench_alive "${agent_pid:?}" || break
    sleep 0.1
  done
  if [ -z "$kestrel_entry" ]; then
    bench_say "the agent did not connect; its log:"
    tail -n 5 "$logs/agent.log" >&2
    return 1
  fi
}

# bench_start_tls TLS LOAD TMP LOGDIR: the TLS 1.3 server with a throw-away
# RSA 2048 certificate for 127.0.0.1 (the reference cloud's server key
# kind). Sets tls_port, tls_pid and tls_ca.
bench_start_tls() {
  local tls=$1 load=$2 tmp=$3 logs=$4
  tls_ca="$tmp/tls-cert.pem"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/tls-key.pem" -out "$tls_ca" \
    -subj /CN=127.0.0.1 -days 2 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
  tls_port=$("$load" free-port)
  bench_spawn tls_pid "$logs/tls-server.log" "$tls" serve --port "$tls_port" \
    --cert "$tls_ca" --key "$tmp/tls-key.pem"
  bench_wait_for 10 bench_listening "$tls_port" || { bench_say "the TLS server did not start"; return 1; }
}

# bench_start_ssh LOAD TMP LOGDIR SERVICE_PORT: sshd on a loopback port with
# its own config and keys from TMP, and `ssh -R` from the device side with
# AES-128-GCM. Nothing of the system's ssh setup is read or written. Sets
# ssh_entry, ssh_pid and sshd_pid.
bench_start_ssh() {
  local load=$1 tmp=$2 logs=$3 port=$4 sshd_port
  local dir="$tmp/ssh"
  mkdir -p "$dir"
  chmod 700 "$dir"
  # sshd's privilege separation directory, made by the service unit normally.
  [ -d /run/sshd ] || install -d -m 0755 /run/sshd
  ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  sshd_port=$("$load" free-port)
  ssh_entry=$("$load" free-port)
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
# The keys live under /tmp, which StrictModes would refuse.
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding remote
AllowAgentForwarding no
X11Forwarding no
PermitTTY no
UseDNS no
Ciphers aes128-gcm@openssh.com
Compression no
PrintMotd no
LogLevel ERROR
EOF
  echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1-2 "$dir/host_key.pub")" >"$dir/known_hosts"
  cat >"$dir/ssh_config" <<EOF
Host bench-peer
  HostName 127.0.0.1
  Port $sshd_port
  User $(id -un)
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  BatchMode yes
  ControlMaster no
  ControlPath none
  Ciphers aes128-gcm@openssh.com
  Compression no
  ExitOnForwardFailure yes
  RemoteForward 127.0.0.1:$ssh_entry 127.0.0.1:$port
  LogLevel ERROR
EOF
  /usr/sbin/sshd -t -f "$dir/sshd_config" || { bench_say "sshd refuses its config"; return 1; }
  bench_spawn sshd_pid "$logs/sshd.log" /usr/sbin/sshd -D -e -f "$dir/sshd_config"
  bench_wait_for 10 bench_listening "$sshd_port" || { bench_say "sshd did not start"; return 1; }
  # -F: no user or system ssh_config, and no ~/.ssh made.
  bench_spawn ssh_pid "$logs/ssh.log" ssh -F "$dir/ssh_config" -N bench-peer
  if ! bench_wait_for 20 bench_listening "$ssh_entry"; then
    bench_say "ssh -R did not come up; its log:"
    tail -n 5 "$logs/ssh.log" "$logs/sshd.log" >&2
    return 1
  fi
}

# bench_start_stunnel LOAD TMP LOGDIR SERVICE_PORT: a TLS relay of the same
# shape as kestrel's path, as a reference: one stunnel takes the client's
# plain connection at the entry and carries it over TLS 1.3 (AES-128-GCM,
# the certificate checked against a throw-away CA) to a second stunnel,
# which passes it to the service. Two relay processes, one TLS hop, no
# WebSocket: what a plain TLS relay costs on this machine. The TLS roles are
# the other way round from kestrel's (the device side listens), which
# changes nothing per byte. Sets stunnel_entry, stunnel_device_pid and
# stunnel_entry_pid.
bench_start_stunnel() {
  local load=$1 tmp=$2 logs=$3 port=$4 hop
  local dir="$tmp/stunnel"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    -subj /CN=127.0.0.1 -days 2 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
  hop=$("$load" free-port)
  stunnel_entry=$("$load" free-port)
  # What both ends share: in the foreground, no pid file or syslog, and
  # TLS 1.3 with AES-128-GCM only.
  local common="foreground = yes
pid =
syslog = no
debug = 3
[relay]
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256"
  cat >"$dir/device.conf" <<EOF
$common
accept = 127.0.0.1:$hop
connect = 127.0.0.1:$port
cert = $dir/cert.pem
key = $dir/key.pem
EOF
  cat >"$dir/entry.conf" <<EOF
$common
client = yes
accept = 127.0.0.1:$stunnel_entry
connect = 127.0.0.1:$hop
CAfile = $dir/cert.pem
verifyPeer = yes
checkIP = 127.0.0.1
EOF
  bench_spawn stunnel_device_pid "$logs/stunnel-device.log" stunnel "$dir/device.conf"
  bench_spawn stunnel_entry_pid "$logs/stunnel-entry.log" stunnel "$dir/entry.conf"
  if ! bench_wait_for 10 bench_listening "$hop" || ! bench_wait_for 10 bench_listening "$stunnel_entry"; then
    bench_say "stunnel did not start; its logs:"
    tail -n 5 "$logs/stunnel-device.log" "$logs/stunnel-entry.log" >&2
    return 1
  fi
}

# bench_tls_offer PORT CA: the protocol and cipher suite that an OpenSSL
# client with default settings (as the agent's) gets from the server at PORT.
bench_tls_offer() {
  echo | timeout 10 openssl s_client -connect "127.0.0.1:$1" -CAfile "$2" 2>/dev/null |
    sed -n 's/^New, \(.*\), Cipher is \(.*\)$/\1 \2/p' | head -n 1 || true
}
