#!/usr/bin/env python3
"""Turns one run of bench/whole_path.sh into its tables.

Reads RESULTS/meta.json and RESULTS/raw.jsonl (one JSON line per measurement,
written by bench_load and bench_tls) and writes RESULTS/summary.json,
RESULTS/table.md and RESULTS/chart.dat (drawn by chart.gp). Prints the table.
"""
import json
import math
import statistics
import sys
from pathlib import Path

GIB = float(1 << 30)

# Paths in table order, and which watched process stands on each side.
PATHS = [
    ("direct", "direct TCP", None, None),
    ("tls", "TLS 1.3 pair", "server", "self"),
    ("ssh", "`ssh -R` aes128-gcm", "ssh", "sshd"),
    ("stunnel", "stunnel pair (TLS relay)", "device", "entry"),
    ("kestrel", "kestrel (cloud + agent)", "agent", "cloud"),
    ("before", "kestrel, agent before", "agent", "cloud"),
]
LABEL = {p[0]: p[1] for p in PATHS}


def median(values):
    return statistics.median(values) if values else None


def fmt(value, digits=0, unit=""):
    if value is None:
        return "—"
    return f"{value:.{digits}f}{unit}"


def load(results):
    meta = json.loads((results / "meta.json").read_text())
    lines = []
    for raw in (results / "raw.jsonl").read_text().splitlines():
        raw = raw.strip()
        if raw:
            try:
                lines.append(json.loads(raw))
            except json.JSONDecodeError:
                pass
    return meta, lines


def transfers(lines, path, kind):
    return [l["result"] for l in lines
            if l.get("path") == path and "result" in l and l["result"].get("kind") == kind]


def one(lines, path, kind):
    found = transfers(lines, path, kind)
    return found[-1] if found else None


def failures(lines):
    return [f"{l.get('path', '?')}"
            f"{' round ' + l['round'] if 'round' in l else ''}: {l['failed']}"
            for l in lines if "failed" in l]


def cpu_per_gib(results, who):
    if who is None:
        return None
    per = [r["cpu_s"][who] / (r["bytes"] / GIB) for r in results if who in r.get("cpu_s", {})]
    return median(per)


def throughput(lines, path):
    out = {}
    for kind, direction in (("push", "in"), ("pull", "out")):
        rs = transfers(lines, path, kind)
        rates = [r["mb_per_s"] for r in rs]
        _, _, device, cloud = next(p for p in PATHS if p[0] == path)
        out[direction] = {
            "rounds": len(rates),
            "mb_per_s": median(rates),
            "min": min(rates) if rates else None,
            "max": max(rates) if rates else None,
            "device_cpu_s_per_gib": cpu_per_gib(rs, device),
            "cloud_cpu_s_per_gib": cpu_per_gib(rs, cloud),
            "service_cpu_s_per_gib": cpu_per_gib(rs, "service"),
            "client_cpu_s_per_gib": cpu_per_gib(rs, "self"),
        }
    return out


def memory(lines, path):
    m = one(lines, path, "memory")
    if m is None:
        return None
    steps = m["steps"]

    def step(name, forwards=None):
        for s in steps:
            if s["step"] == name and (forwards is None or s["forwards"] == forwards):
                return s
        return None

    idle = step("idle")
    cold = step("idle-cold")
    out = {
        "idle_cold": cold,
        "idle": idle,
        "per_idle_forward_kib": {},
        "descriptors_released": m["descriptors_released"],
        "busy_bytes_each_way": m["busy_bytes_each_way"],
    }
    for s in steps:
        if s["step"] == "open":
            out["per_idle_forward_kib"][str(s["forwards"])] = (s["pss_kib"] - idle["pss_kib"]) / s["forwards"]
            out["open_max"] = s
    busy = step("busy")
    if busy:
        out["busy"] = busy
        out["per_busy_forward_kib"] = (busy["pss_kib"] - idle["pss_kib"]) / busy["forwards"]
    closed = step("closed")
    if closed:
        out["closed"] = closed
        out["closed_over_idle_kib"] = closed["pss_kib"] - idle["pss_kib"]
    out["wakeups_per_min"] = {str(s["forwards"]): s["wakeups_per_min"]
                              for s in steps if s["step"] in ("idle", "open") and "wakeups_per_min" in s}
    return out


def spread(lines, path, kind):
    """(max - min) / median of the rounds' throughputs, as a fraction."""
    rates = [r["mb_per_s"] for r in transfers(lines, path, kind)]
    return (max(rates) - min(rates)) / median(rates) if len(rates) > 1 and median(rates) else None


def summarise(meta, lines):
    s = {"meta": meta, "paths": {}, "failures": failures(lines)}
    for path, *_ in PATHS:
        ping = one(lines, path, "ping")
        setup = one(lines, path, "setup")
        s["paths"][path] = {
            "throughput": throughput(lines, path),
            "rtt_us": ping["us"] if ping else None,
            "setup_ms": setup["ms"] if setup else None,
            "memory": memory(lines, path),
        }
    for path, *_ in PATHS:
        s["paths"][path]["spread"] = {d: spread(lines, path, kind) for kind, d in (("push", "in"), ("pull", "out"))}
    s["comparison"] = comparison(s)
    direct_rtt = (s["paths"]["direct"]["rtt_us"] or {}).get("median")
    for path in s["paths"].values():
        rtt = (path["rtt_us"] or {}).get("median")
        path["rtt_added_us"] = rtt - direct_rtt if rtt is not None and direct_rtt is not None else None
    s["goals"] = goals(s)
    return s


def ratio(a, b):
    return a / b if a is not None and b else None


def comparison(s):
    """Each agent's throughput as ratios to the TLS pair and ssh -R of the same
    run, its CPU per GiB, and the agent's figures over the one from before."""
    if not s["paths"]["before"]["throughput"]["in"]["rounds"]:
        return None
    out = {}
    for path in ("kestrel", "before"):
        t = s["paths"][path]["throughput"]
        out[path] = {d: {"vs_tls": ratio(t[d]["mb_per_s"], s["paths"]["tls"]["throughput"][d]["mb_per_s"]),
                         "vs_ssh": ratio(t[d]["mb_per_s"], s["paths"]["ssh"]["throughput"][d]["mb_per_s"]),
                         "agent_cpu_s_per_gib": t[d]["device_cpu_s_per_gib"],
                         "spread": s["paths"][path]["spread"][d]}
                     for d in ("in", "out")}
    out["after_over_before"] = {
        d: {"throughput": ratio(s["paths"]["kestrel"]["throughput"][d]["mb_per_s"],
                                s["paths"]["before"]["throughput"][d]["mb_per_s"]),
            "agent_cpu": ratio(s["paths"]["kestrel"]["throughput"][d]["device_cpu_s_per_gib"],
                               s["paths"]["before"]["throughput"][d]["device_cpu_s_per_gib"])}
        for d in ("in", "out")}
    return out


def goals(s):
    k = s["paths"]["kestrel"]
    tls = s["paths"]["tls"]["throughput"]
    ssh = s["paths"]["ssh"]["throughput"]
    kt = k["throughput"]
    mem = k["memory"] or {}
    setup = k["setup_ms"] or {}
    rows = []

    def at_least(name, measured, limit, shown):
        rows.append({"goal": name, "limit": f"≥ {limit:g}", "measured": shown,
                     "ratio": ratio(measured, limit),
                     "holds": None if measured is None else measured >= limit})

    def at_most(name, measured, limit, shown, unit=""):
        rows.append({"goal": name, "limit": f"≤ {limit:g}{unit}", "measured": shown,
                     "ratio": ratio(measured, limit),
                     "holds": None if measured is None else measured <= limit})

    for d, arrow in (("in", "entry → service"), ("out", "service → entry")):
        r = ratio(kt[d]["mb_per_s"], tls[d]["mb_per_s"])
        at_least(f"throughput {arrow} vs TLS pair (×)", r, 0.9,
                 f"{fmt(r, 2)}× ({fmt(kt[d]['mb_per_s'])} / {fmt(tls[d]['mb_per_s'])} MB/s)")
    for d, arrow in (("in", "entry → service"), ("out", "service → entry")):
        r = ratio(kt[d]["mb_per_s"], ssh[d]["mb_per_s"])
        rows.append({"goal": f"throughput {arrow} ahead of ssh -R (×)", "limit": "> 1",
                     "measured": f"{fmt(r, 2)}× ({fmt(kt[d]['mb_per_s'])} / {fmt(ssh[d]['mb_per_s'])} MB/s)",
                     "ratio": r, "holds": None if r is None else r > 1.0})
    for d, arrow in (("in", "entry → service"), ("out", "service → entry")):
        v = kt[d]["device_cpu_s_per_gib"]
        at_most(f"agent CPU {arrow} (CPU-s/GiB)", v, 1.0, fmt(v, 2))
    added = k["rtt_added_us"]
    at_most("round trip added over loopback (µs)", added, 40, fmt(added, 1))
    med = setup.get("median")
    at_most("setup median (ms)", med, 2.5, fmt(med, 2))
    p99 = setup.get("p99")
    r = ratio(p99, med)
    at_most("setup p99 / median (×)", r, 2.0, f"{fmt(r, 2)}× ({fmt(p99, 2)} ms)")
    per_idle = mem.get("per_idle_forward_kib", {})
    most = max(per_idle, key=int) if per_idle else None
    v = per_idle.get(most) if most else None
    at_most(f"PSS per idle forward ({most or '?'} open, KiB)", v, 32, fmt(v, 1))
    busy = mem.get("per_busy_forward_kib")
    at_most("PSS per busy forward (KiB)", busy, 135, fmt(busy, 1))
    back = mem.get("closed_over_idle_kib")
    back_mib = back / 1024 if back is not None else None
    at_most("PSS after the forwards close, over idle (MiB)", back_mib, 2.0,
            f"{fmt(back_mib, 2)}" + ("" if mem.get("descriptors_released", True) else " (descriptors not released)"))
    wakeups = mem.get("wakeups_per_min", {}).get("8")
    at_most("wake-ups a minute with 8 idle forwards", wakeups, 12, fmt(wakeups, 1))
    for d, arrow in (("in", "entry → service"), ("out", "service → entry")):
        v = kt[d]["cloud_cpu_s_per_gib"]
        at_most(f"reference cloud CPU {arrow} (CPU-s/GiB)", v, 1.2, fmt(v, 2))
    return rows


def table(s):
    meta = s["meta"]
    P = [p[0] for p in PATHS if p[0] != "before" or s["comparison"]]
    paths = s["paths"]
    out = []
    out.append(f"Run {meta['started']} on {meta['host']['cpus']} CPUs ({meta['host']['cpu_model']}); "
               f"load average {meta['load_start']} at the start, {meta.get('load_end', '?')} at the end; "
               f"{meta['rounds']} rounds of {meta['bytes_text']} each way"
               f"{' (quick run)' if meta.get('quick') else ''}. "
               f"Agent `{meta['agent']}`"
               f"{', agent before `' + meta['before'] + '`' if meta.get('before') else ''}"
               f", cloud `{meta['cloud']}`; the cloud gives a default OpenSSL "
               f"client {meta.get('cloud_tls') or '?'}, the TLS pair uses TLS_AES_128_GCM_SHA256.")
    out.append("")
    out.append("| | " + " | ".join(LABEL[p] for p in P) + " |")
    out.append("|---|" + "---|" * len(P))

    def row(title, cell):
        out.append(f"| {title} | " + " | ".join(cell(p) for p in P) + " |")

    def rate(p, d):
        t = paths[p]["throughput"][d]
        if t["mb_per_s"] is None:
            return "—"
        text = f"{t['mb_per_s']:.0f} ({t['min']:.0f}–{t['max']:.0f})"
        if p not in ("tls", "direct") and paths["tls"]["throughput"][d]["mb_per_s"]:
            text += f" {t['mb_per_s'] / paths['tls']['throughput'][d]['mb_per_s']:.2f}× TLS"
        return text

    row("entry → service MB/s, median (min–max)", lambda p: rate(p, "in"))
    row("service → entry MB/s, median (min–max)", lambda p: rate(p, "out"))

    def cpu(p, side):
        _, _, device, cloud = next(x for x in PATHS if x[0] == p)
        who = device if side == "device" else cloud
        if who is None:
            return "—"
        t = paths[p]["throughput"]
        name = {"self": "client", "server": "server"}.get(who, who)
        return f"{name} {fmt(t['in'][side + '_cpu_s_per_gib'], 2)} / {fmt(t['out'][side + '_cpu_s_per_gib'], 2)}"

    row("CPU-s/GiB, device side (in / out)", lambda p: cpu(p, "device"))
    row("CPU-s/GiB, cloud side (in / out)", lambda p: cpu(p, "cloud"))

    def rtt(p):
        r = paths[p]["rtt_us"]
        if r is None:
            return "—"
        added = paths[p]["rtt_added_us"]
        return f"{r['median']:.1f}" + (f" (+{added:.1f})" if p != "direct" and added is not None else "")

    row("1-byte round trip µs, median (added over direct)", rtt)

    def setup(p):
        m = paths[p]["setup_ms"]
        return "—" if m is None else f"{m['median']:.2f} / {m['p99']:.2f}"

    row("connect to first echoed byte ms, median / p99", setup)

    def mem(p, f):
        m = paths[p]["memory"]
        return "—" if m is None else f(m)

    row("device side RSS / PSS idle MiB (before any forward)",
        lambda p: mem(p, lambda m: f"{m['idle_cold']['rss_kib'] / 1024:.1f} / {m['idle_cold']['pss_kib'] / 1024:.1f}"))
    row("PSS per idle forward KiB (" + "/".join(sorted(
        {k for p in P if paths[p]["memory"] for k in paths[p]["memory"]["per_idle_forward_kib"]}, key=int)) + " open)",
        lambda p: mem(p, lambda m: " / ".join(f"{v:.0f}" for _, v in sorted(
            m["per_idle_forward_kib"].items(), key=lambda kv: int(kv[0])))))
    row("PSS per busy forward KiB (after the busy phase)",
        lambda p: mem(p, lambda m: fmt(m.get("per_busy_forward_kib"), 0)))
    row("RSS / anonymous with the most idle forwards MiB",
        lambda p: mem(p, lambda m: f"{m['open_max']['rss_kib'] / 1024:.1f} / "
                                   f"{m['open_max']['anonymous_kib'] / 1024:.1f} ({m['open_max']['forwards']})"))
    row("PSS after all closed, over idle KiB",
        lambda p: mem(p, lambda m: fmt(m.get("closed_over_idle_kib"), 0) +
                      ("" if m["descriptors_released"] else " (not all closed)")))
    row("anonymous idle / after all closed MiB",
        lambda p: mem(p, lambda m: f"{m['idle']['anonymous_kib'] / 1024:.2f} / "
                                   f"{m['closed']['anonymous_kib'] / 1024:.2f}" if m.get("closed") else "—"))
    row("wake-ups a minute, idle / with 8 idle forwards",
        lambda p: mem(p, lambda m: " / ".join(fmt(m["wakeups_per_min"].get(k), 1) for k in ("0", "8"))
                      if m.get("wakeups_per_min") else "—"))
    k = paths["kestrel"]["throughput"]
    d = paths["direct"]["throughput"]
    out.append("")
    out.append("In: entry → service; out: service → entry. The load generator's own cost on the kestrel path: "
               f"client {fmt(k['in']['client_cpu_s_per_gib'], 2)} / {fmt(k['out']['client_cpu_s_per_gib'], 2)}, "
               f"service {fmt(k['in']['service_cpu_s_per_gib'], 2)} / {fmt(k['out']['service_cpu_s_per_gib'], 2)} "
               f"CPU-s/GiB; with no path between them they move {fmt(d['in']['mb_per_s'])} / "
               f"{fmt(d['out']['mb_per_s'])} MB/s.")
    st = paths["stunnel"]["throughput"]
    if st["in"]["mb_per_s"] and st["out"]["mb_per_s"]:
        out.append("")
        out.append("The stunnel pair is a TLS relay of kestrel's shape (entry relay, one TLS 1.3 hop, device relay, "
                   "service) with no WebSocket: kestrel moves "
                   f"{fmt(ratio(k['in']['mb_per_s'], st['in']['mb_per_s']), 2)}× / "
                   f"{fmt(ratio(k['out']['mb_per_s'], st['out']['mb_per_s']), 2)}× its throughput; "
                   f"its device side spends {fmt(st['in']['device_cpu_s_per_gib'], 2)} / "
                   f"{fmt(st['out']['device_cpu_s_per_gib'], 2)} CPU-s/GiB (agent "
                   f"{fmt(k['in']['device_cpu_s_per_gib'], 2)} / {fmt(k['out']['device_cpu_s_per_gib'], 2)}), "
                   f"its entry side {fmt(st['in']['cloud_cpu_s_per_gib'], 2)} / "
                   f"{fmt(st['out']['cloud_cpu_s_per_gib'], 2)} (cloud "
                   f"{fmt(k['in']['cloud_cpu_s_per_gib'], 2)} / {fmt(k['out']['cloud_cpu_s_per_gib'], 2)}); "
                   f"its round trip adds {fmt(paths['stunnel']['rtt_added_us'], 1)} µs.")
    c = s["comparison"]
    if c:
        out.append("")
        out.append("The two agents in the same rounds (ratios to this run's TLS pair and `ssh -R`; "
                   "spread = (max − min) / median over the rounds):")
        out.append("")
        out.append("| | in × TLS | in × ssh | in spread | out × TLS | out × ssh | out spread | "
                   "agent CPU-s/GiB in / out |")
        out.append("|---|---|---|---|---|---|---|---|")
        for path in ("kestrel", "before"):
            x = c[path]
            out.append(f"| {LABEL[path]} | {fmt(x['in']['vs_tls'], 3)} | {fmt(x['in']['vs_ssh'], 3)} | "
                       f"{fmt(100 * x['in']['spread'] if x['in']['spread'] is not None else None, 1, '%')} | "
                       f"{fmt(x['out']['vs_tls'], 3)} | {fmt(x['out']['vs_ssh'], 3)} | "
                       f"{fmt(100 * x['out']['spread'] if x['out']['spread'] is not None else None, 1, '%')} | "
                       f"{fmt(x['in']['agent_cpu_s_per_gib'], 3)} / {fmt(x['out']['agent_cpu_s_per_gib'], 3)} |")
        a = c["after_over_before"]
        out.append(f"| agent over agent before | {fmt(a['in']['throughput'], 3)} | | | "
                   f"{fmt(a['out']['throughput'], 3)} | | | "
                   f"{fmt(a['in']['agent_cpu'], 3)} / {fmt(a['out']['agent_cpu'], 3)} |")
    out.append("")
    out.append("| goal (kestrel) | limit | measured | ratio to limit | holds |")
    out.append("|---|---|---|---|---|")
    for g in s["goals"]:
        holds = {True: "yes", False: "**no**", None: "—"}[g["holds"]]
        out.append(f"| {g['goal']} | {g['limit']} | {g['measured']} | {fmt(g['ratio'], 2)} | {holds} |")
    if s["failures"]:
        out.append("")
        out.append("Failed measurements: " + "; ".join(s["failures"]))
    return "\n".join(out) + "\n"


def chart_data(s):
    rows = ["# path in in_min in_max out out_min out_max dev_in dev_out cloud_in cloud_out"]
    for path, label, *_ in PATHS:
        t = s["paths"][path]["throughput"]

        def v(x):
            return "NaN" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.4f}"

        short = (label.replace("`", "").replace(" aes128-gcm", "").replace(" (cloud + agent)", "")
                 .replace(" (TLS relay)", ""))
        rows.append(" ".join([f'"{short}"'] + [v(t[d][k]) for d in ("in", "out") for k in ("mb_per_s", "min", "max")] +
                             [v(t["in"]["device_cpu_s_per_gib"]), v(t["out"]["device_cpu_s_per_gib"]),
                              v(t["in"]["cloud_cpu_s_per_gib"]), v(t["out"]["cloud_cpu_s_per_gib"])]))
    return "\n".join(rows) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py RESULTS_DIR")
    results = Path(sys.argv[1])
    meta, lines = load(results)
    s = summarise(meta, lines)
    (results / "summary.json").write_text(json.dumps(s, indent=2, ensure_ascii=False) + "\n")
    text = table(s)
    (results / "table.md").write_text(text)
    (results / "chart.dat").write_text(chart_data(s))
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
