#!/usr/bin/env python3
"""The fleet run's helpers (see bench/README.md, "The fleet"):

  fleet.py spawn AGENT DIR N RATE PIDFILE
                                start N agents, DIR/0001 ... each with its own
                                agent.json, state directory and agent.log, RATE
                                a second (0: as fast as it can); write their pids to PIDFILE
                                (after the start and end times in ms), then
                                wait for all of them to end
  fleet.py stamp LOG            copy standard input to LOG, each line prefixed
                                with the wall-clock time in milliseconds
  fleet.py sample PID CSV       every 0.2 s until PID ends: its descriptors,
                                VmRSS, VmHWM, Pss and Pss_Anon (KiB)
  fleet.py memory PIDFILE       one JSON line: the processes' summed Rss, Pss
                                and Pss_Anon (KiB) and how many were alive
  fleet.py retries DIR EPOCH_S  per retry delay, how many times the agents
                                logged it at or after EPOCH_S, from DIR/*/agent.log
  fleet.py report DIR           summary.json, table.md, arrivals.dat and
                                chart.dat from the run in DIR
"""
import json
import os
import re
import signal
import sys
import time

ARRIVAL = re.compile(rb"^(\d+) .*Device (\S+) connected from ")
READY = re.compile(rb"^(\d+) .*Admin endpoint on ")
STOPPED = re.compile(rb"^(\d+) .* Stopped$")
HANDSHAKE_FAILED = re.compile(rb"^\d+ .* TLS handshake with \S+ failed")
BIN_MS = 100


def now_ms():
    return time.time_ns() // 1_000_000


def spawn(agent, devices, count, rate, pidfile):
    """Forks every agent without waiting for it to exec: a launcher that waits
    for each exec (a shell, or subprocess) gets a few a second on two busy
    cores. The launcher runs at a high priority, which its agents do not keep."""
    # Whatever ends the launcher early ends the agents it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    start = now_ms()
    pids = []
    try:
        for i in range(1, count + 1):
            if rate > 0:
                time.sleep(max(0, start + (i - 1) * 1000 / rate - now_ms()) / 1000)
            d = os.path.join(devices, f"{i:04d}")
            argv = [agent, "-config", os.path.join(d, "agent.json"), "-state",
                    os.path.join(d, "agent")]
            log = os.path.join(d, "agent.log")
            pid = os.fork()
            if pid == 0:
                try:
                    os.setpriority(os.PRIO_PROCESS, 0, 0)
                    null = os.open(os.devnull, os.O_RDWR)
                    err = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(null, 0)
                    os.dup2(null, 1)
                    os.dup2(err, 2)
                    os.execv(agent, argv)
                finally:
                    os._exit(127)
            pids.append(pid)
        end = now_ms()
        with open(pidfile + ".tmp", "w") as f:
            f.write(f"{start} {end}\n" + "".join(f"{p}\n" for p in pids))
        os.rename(pidfile + ".tmp", pidfile)
        for p in pids:
            os.waitpid(p, 0)
        pids = []
    finally:
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
                os.waitpid(p, 0)
            except OSError:
                pass


def stamp(log):
    # Unbuffered both ways: a line's stamp is the moment it could be read.
    with open(log, "ab", buffering=0) as out:
        for line in sys.stdin.buffer:
            out.write(b"%d " % now_ms() + line)


def proc_fields(path, names):
    found = {}
    try:
        with open(path, "rb") as f:
            for line in f:
                key, _, rest = line.partition(b":")
                key = key.decode()
                if key in names:
                    found[key] = int(rest.split()[0])
    except OSError:
        return None
    return found


def sample(pid, csv):
    with open(csv, "w", buffering=1) as out:
        out.write("ms,fds,rss_kib,hwm_kib,pss_kib,pss_anon_kib,cpu_ticks\n")
        # Bounded by the process: the run always ends the cloud.
        while True:
            try:
                fds = len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                return
            status = proc_fields(f"/proc/{pid}/status", {"VmRSS", "VmHWM"})
            rollup = proc_fields(f"/proc/{pid}/smaps_rollup", {"Pss", "Pss_Anon"})
            try:
                with open(f"/proc/{pid}/stat") as f:
                    # utime and stime, after the parenthesised command name.
                    ticks = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13])
            except OSError:
                return
            if status is None or rollup is None:
                return
            out.write(f"{now_ms()},{fds},{status.get('VmRSS', 0)},{status.get('VmHWM', 0)},"
                      f"{rollup.get('Pss', 0)},{rollup.get('Pss_Anon', 0)},{ticks}\n")
            time.sleep(0.2)


def memory(pidfile):
    with open(pidfile) as f:
        pids = [int(p) for p in f.read().split()]
    total = {"Rss": 0, "Pss": 0, "Pss_Anon": 0}
    alive = 0
    for pid in pids:
        fields = proc_fields(f"/proc/{pid}/smaps_rollup", set(total))
        if not fields:
            continue
        alive += 1
        for k in total:
            total[k] += fields.get(k, 0)
    print(json.dumps({"ms": now_ms(), "processes": len(pids), "alive": alive,
                      "rss_kib": total["Rss"], "pss_kib": total["Pss"],
                      "pss_anon_kib": total["Pss_Anon"]}))


def arrivals(log):
    """From a stamped cloud log: the first connection of each device (ms),
    when the cloud served, when it logged its stop, how many connections it
    accepted and how many TLS handshakes failed."""
    seen, times = set(), []
    out = {"ready": None, "stopped": None, "connections": 0, "handshakes_failed": 0}
    with open(log, "rb") as f:
        for line in f:
            line = line.rstrip(b"\n")
            if m := ARRIVAL.match(line):
                out["connections"] += 1
                if m.group(2) not in seen:
                    seen.add(m.group(2))
                    times.append(int(m.group(1)))
            elif HANDSHAKE_FAILED.match(line):
                out["handshakes_failed"] += 1
            elif out["ready"] is None and (r := READY.match(line)):
                out["ready"] = int(r.group(1))
            elif s := STOPPED.match(line):
                out["stopped"] = int(s.group(1))
    return sorted(times), out


def nearest_rank(sorted_values, p):
    if not sorted_values:
        return None
    k = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(k) - 1]


def samples_in(csv, start, end):
    rows = []
    with open(csv) as f:
        next(f)
        for line in f:
            ms, *values = (int(v) for v in line.split(","))
            if start <= ms <= end:
                rows.append(values)
    return rows


def phase_figures(times, origin, ready, agents):
    rel = [t - origin for t in times]
    bins = {}
    for r in rel:
        bins[r // BIN_MS] = bins.get(r // BIN_MS, 0) + 1
    out = {
        "connected": len(times),
        "agents": agents,
        "first_ms": rel[0] if rel else None,
        "all_ms": rel[-1] if len(rel) == agents else None,
        "last_ms": rel[-1] if rel else None,
        "spread_ms": rel[-1] - rel[0] if rel else None,
        "p50_ms": nearest_rank(rel, 50),
        "p90_ms": nearest_rank(rel, 90),
        "p99_ms": nearest_rank(rel, 99),
        "peak_per_100ms": max(bins.values()) if bins else 0,
        "bins_with_arrivals": len(bins),
    }
    if ready is not None:
        out["cloud_ready_ms"] = ready - origin
        out["all_after_ready_ms"] = (rel[-1] - (ready - origin)) if out["all_ms"] is not None else None
    return out, bins


def cloud_peaks(csv, start, end):
    rows = samples_in(csv, start, end)
    if not rows:
        return {}
    cols = list(zip(*rows))
    return {"samples": len(rows), "peak_fds": max(cols[0]), "peak_rss_kib": max(cols[1]),
            "vm_hwm_kib": max(cols[2]), "peak_pss_kib": max(cols[3]),
            "peak_pss_anon_kib": max(cols[4]), "last_fds": rows[-1][0],
            "cpu_s": (rows[-1][5] - rows[0][5]) / os.sysconf("SC_CLK_TCK") if len(cols) > 5 else None,
            "last_rss_kib": rows[-1][1], "last_pss_kib": rows[-1][3]}


def retry_delays(agent_logs_dir, after_epoch_s):
    """How many times the agents logged each retry delay (whole seconds) from after_epoch_s on."""
    counts = {}
    line_re = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) Connection interrupted; retrying in (\d+)s")
    for name in os.listdir(agent_logs_dir):
        with open(os.path.join(agent_logs_dir, name, "agent.log"), errors="replace") as f:
            for line in f:
                m = line_re.match(line)
                if not m:
                    continue
                t = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
                if t >= after_epoch_s:
                    counts[m.group(2) + "s"] = counts.get(m.group(2) + "s", 0) + 1
    return dict(sorted(counts.items(), key=lambda kv: int(kv[0][:-1])))


def kib_mib(kib):
    return f"{kib / 1024:,.1f} MiB" if kib is not None else "-"


def seconds(ms):
    return f"{ms / 1000:.2f} s" if ms is not None else "not all"


def report(run):
    with open(os.path.join(run, "meta.json")) as f:
        meta = json.load(f)
    agents = meta["agents"]
    ev = meta["events_ms"]
    t1, log1 = arrivals(os.path.join(run, "logs", "cloud-1.log"))
    t2, log2 = arrivals(os.path.join(run, "logs", "cloud-2.log"))
    first, bins1 = phase_figures(t1, ev["spawn_start"], None, agents)
    first["spawn_ms"] = ev["spawn_end"] - ev["spawn_start"]
    again, bins2 = phase_figures(t2, ev["stop"], log2["ready"], agents)
    again["cloud_logged_stopped_ms"] = log1["stopped"] - ev["stop"] if log1["stopped"] else None
    again["cloud_exited_ms"] = ev["stopped"] - ev["stop"]
    for phase, log in ((first, log1), (again, log2)):
        phase["control_connections"] = log["connections"]
        phase["handshakes_failed"] = log["handshakes_failed"]
    first["cloud"] = cloud_peaks(os.path.join(run, "cloud-1.csv"), ev["spawn_start"], ev["stop"])
    again["cloud"] = cloud_peaks(os.path.join(run, "cloud-2.csv"), ev["restart"], ev["end"])
    memory = meta.get("agent_memory", {})
    summary = {"agents": agents, "first_connect": first, "after_restart": again,
               "agent_memory": memory, "init_s": meta.get("init_s"),
               "retry_delays_after_restart": meta.get("retry_delays_after_restart", {})}
    with open(os.path.join(run, "summary.json"), "w") as f:
        json.dump(summary, f, indent=2)
        f.write("\n")

    with open(os.path.join(run, "arrivals.dat"), "w") as f:
        f.write("# phase device_index ms_since_event\n")
        for phase, times, origin in ((1, t1, ev["spawn_start"]), (2, t2, ev["stop"])):
            for i, t in enumerate(times, 1):
                f.write(f"{phase} {i} {t - origin}\n")
    with open(os.path.join(run, "chart.dat"), "w") as f:
        for phase, bins in ((1, bins1), (2, bins2)):
            f.write(f"# phase {phase}: bin_start_s arrivals cumulative\n")
            total = 0
            for b in range(0, (max(bins) + 1) if bins else 0):
                total += bins.get(b, 0)
                f.write(f"{b * BIN_MS / 1000:.1f} {bins.get(b, 0)} {total}\n")
            f.write("\n\n")

    def row(name, a, b):
        return f"| {name} | {a} | {b} |\n"

    c1, c2 = first.get("cloud", {}), again.get("cloud", {})
    mem1, mem2 = memory.get("connected", {}), memory.get("reconnected", {})
    t = f"Fleet of {agents} agents against one kestrel-devcloud, {meta['host']['cpus']} cores, " \
        f"load {meta['load_start']} at the start\n\n"
    t += "| figure | first connect (from the first agent started) | after the restart (from SIGTERM to the cloud) |\n|---|---|---|\n"
    t += row("connected", f"{first['connected']}/{agents}", f"{again['connected']}/{agents}")
    t += row("cloud logged Stopped / exited / serves again", "-",
             f"{seconds(again['cloud_logged_stopped_ms'])} / {seconds(again['cloud_exited_ms'])}"
             f" / {seconds(again.get('cloud_ready_ms'))}")
    t += row("control connections accepted / TLS handshakes failed at the cloud",
             f"{first['control_connections']} / {first['handshakes_failed']}",
             f"{again['control_connections']} / {again['handshakes_failed']}")
    t += row("first arrival", seconds(first["first_ms"]), seconds(again["first_ms"]))
    t += row("all connected", seconds(first["all_ms"]), seconds(again["all_ms"]))
    t += row("all connected after the cloud was ready", "-", seconds(again.get("all_after_ready_ms")))
    t += row("arrival spread (last − first)", seconds(first["spread_ms"]), seconds(again["spread_ms"]))
    t += row("arrivals p50 / p90 / p99",
             " / ".join(seconds(first[k]) for k in ("p50_ms", "p90_ms", "p99_ms")),
             " / ".join(seconds(again[k]) for k in ("p50_ms", "p90_ms", "p99_ms")))
    t += row("peak arrivals per 100 ms", first["peak_per_100ms"], again["peak_per_100ms"])
    t += row("100 ms bins with arrivals", first["bins_with_arrivals"], again["bins_with_arrivals"])
    def cpu(c):
        return f"{c['cpu_s']:.1f} s" if c.get("cpu_s") is not None else "-"

    t += row("cloud CPU time (user + system)", cpu(c1), cpu(c2))
    t += row("cloud peak descriptors", c1.get("peak_fds", "-"), c2.get("peak_fds", "-"))
    t += row("cloud peak RSS (VmHWM)", kib_mib(c1.get("vm_hwm_kib")), kib_mib(c2.get("vm_hwm_kib")))
    t += row("cloud peak PSS (anonymous)",
             f"{kib_mib(c1.get('peak_pss_kib'))} ({kib_mib(c1.get('peak_pss_anon_kib'))})",
             f"{kib_mib(c2.get('peak_pss_kib'))} ({kib_mib(c2.get('peak_pss_anon_kib'))})")
    t += row("cloud PSS, connected and idle", kib_mib(c1.get("last_pss_kib")), kib_mib(c2.get("last_pss_kib")))
    if mem1 and mem2:
        t += row("agents' total PSS (anonymous)",
                 f"{kib_mib(mem1['pss_kib'])} ({kib_mib(mem1['pss_anon_kib'])})",
                 f"{kib_mib(mem2['pss_kib'])} ({kib_mib(mem2['pss_anon_kib'])})")
        t += row("agents' total RSS", kib_mib(mem1["rss_kib"]), kib_mib(mem2["rss_kib"]))
        t += row("PSS per agent", f"{mem1['pss_kib'] / max(mem1['alive'], 1):,.0f} KiB",
                 f"{mem2['pss_kib'] / max(mem2['alive'], 1):,.0f} KiB")
    delays = summary["retry_delays_after_restart"]
    if delays:
        t += "\nRetry delays the agents logged after the restart: " + \
             ", ".join(f"{k} × {v}" for k, v in delays.items()) + "\n"
    if meta.get("init_s") is not None:
        t += f"\n`kestrel-devcloud init --devices {agents}` took {meta['init_s']:.1f} s.\n"
    with open(os.path.join(run, "table.md"), "w") as f:
        f.write(t)
    sys.stdout.write(t)


def main(argv):
    if len(argv) == 7 and argv[1] == "spawn":
        spawn(argv[2], argv[3], int(argv[4]), float(argv[5]), argv[6])
    elif len(argv) == 3 and argv[1] == "stamp":
        stamp(argv[2])
    elif len(argv) == 4 and argv[1] == "sample":
        sample(int(argv[2]), argv[3])
    elif len(argv) == 3 and argv[1] == "memory":
        memory(argv[2])
    elif len(argv) == 4 and argv[1] == "retries":
        print(json.dumps(retry_delays(argv[2], int(argv[3]))))
    elif len(argv) == 3 and argv[1] == "report":
        report(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
