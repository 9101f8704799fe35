#!/usr/bin/env python3
"""make bench: rigwarden side by side with the anchors of its process model, on loopback.
Each pair is measured alternately, ROUNDS times, and reported as median (min to max).
Usage: bench/run.py BUILD_DIR   (environment: ROUNDS, SECONDS_SMALL, SECONDS_BIG, and SECTIONS,
a comma-separated choice of small,parent_cpu,big,getstats,memory; all by default)"""
import json
import os
import socket
import sys
import time
import urllib.request

from common import (PAGE, body_length, children, fd_count, free_port, loadclient, make_workdir,
                    rollup, rss_kb, start, start_minersim, start_nginx, start_python, start_rigwarden,
                    summary, wait_port, wrk, write_asics, write_page_response, write_report,
                    zombies)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SMALL = int(os.environ.get("SECONDS_SMALL", "10"))
BIG = int(os.environ.get("SECONDS_BIG", "5"))
SECTIONS = os.environ.get("SECTIONS", "small,parent_cpu,big,getstats,memory").split(",")
MIB = 1 << 20

work = make_workdir("rigwarden-bench-")
www = os.path.join(work, "www")
os.makedirs(www)
with open(os.path.join(www, "big.js"), "wb") as f:
    f.write(os.urandom(MIB))
write_asics(www, [])

# The headline instance writes its console into a pipe read by another process, as under
# systemd, where the journal reads it; the file and /dev/null instances show what the
# console costs there.
rw, rw_port = start_rigwarden(os.path.join(build, "rigwarden"), www, console="pipe")
filed, file_port = start_rigwarden(os.path.join(build, "rigwarden"), www, console="file")
quiet, quiet_port = start_rigwarden(os.path.join(build, "rigwarden"), www, console="null")
mini_port, mini_file_port = free_port(), free_port()
mini = start([os.path.join(build, "bench", "minifork"), str(mini_port)])
start([os.path.join(build, "bench", "minifork"), str(mini_file_port), os.path.join(www, "big.js")])
wait_port(mini_port)
wait_port(mini_file_port)
nginx_port = free_port()
start_nginx(www, nginx_port, work)
python_port = free_port()
start_python(python_port)

results = {}
rows = []
lines = []
LOADCLIENT = os.path.join(build, "bench", "loadclient")
expected_page = write_page_response(work)


def record(key, values, unit, fmt="{:.0f}"):
    med, lo, hi = summary(values)
    results[key] = med
    lines.append(f"BENCH {key}={med:.4f} min={lo:.4f} max={hi:.4f} unit={unit}")
    return f"{fmt.format(med)} ({fmt.format(lo)} to {fmt.format(hi)})"


def check(run, name):
    if run["bad"] or run["connect_errors"] or run["timeouts"]:
        print(f"  {name}: {run['bad']} bad responses, {run['connect_errors']} connect errors, "
              f"{run['timeouts']} timeouts", flush=True)
    return run


def ratios(a, b, field="rps"):
    return [x[field] / y[field] for x, y in zip(a, b)]


def small_responses():
    # name: (figure key, url, body length)
    asictypes_length = body_length(rw_port, "/api/asictypes")
    servers = {
        "rigwarden / (console to a pipe)": ("rigwarden", f"http://127.0.0.1:{rw_port}/", len(PAGE)),
        "rigwarden /api/asictypes (console to a pipe)": ("rigwarden_asictypes", f"http://127.0.0.1:{rw_port}/api/asictypes", asictypes_length),
        "rigwarden / (console to a file)": ("rigwarden_file", f"http://127.0.0.1:{file_port}/", len(PAGE)),
        "rigwarden / (console to /dev/null)": ("rigwarden_quiet", f"http://127.0.0.1:{quiet_port}/", len(PAGE)),
        "minimal fork server": ("minifork", f"http://127.0.0.1:{mini_port}/", len(PAGE)),
        "nginx (1 worker)": ("nginx", f"http://127.0.0.1:{nginx_port}/", len(PAGE)),
        "python forking http.server": ("python", f"http://127.0.0.1:{python_port}/", len(PAGE)),
    }
    runs = {name: [] for name in servers}
    for r in range(ROUNDS):
        for name, (_, url, length) in servers.items():
            print(f"round {r + 1}/{ROUNDS}: {name}", flush=True)
            runs[name].append(check(wrk(url, length, seconds=SMALL), name))
    rows.append("| Small responses (wrk -t4 -c32, Connection: close) | req/s | p50 ms | p99 ms | bad |")
    rows.append("|---|---|---|---|---|")
    for name, (key, _, _) in servers.items():
        rps = record(f"small.{key}.rps", [x["rps"] for x in runs[name]], "req/s")
        p50 = record(f"small.{key}.p50", [x["p50"] for x in runs[name]], "ms", "{:.2f}")
        p99 = record(f"small.{key}.p99", [x["p99"] for x in runs[name]], "ms", "{:.2f}")
        bad = sum(x["bad"] + x["connect_errors"] + x["timeouts"] for x in runs[name])
        rows.append(f"| {name} | {rps} | {p50} | {p99} | {bad} |")
    head = runs["rigwarden / (console to a pipe)"]
    rows.append("")
    rows.append("| Ratio of rigwarden / (console to a pipe) | median (min to max) | goal |")
    rows.append("|---|---|---|")
    rows.append(f"| minimal fork server | {record('ratio.small_vs_minifork', ratios(head, runs['minimal fork server']), 'x', '{:.2f}')} | >= 0.9 |")
    rows.append(f"| minimal fork server, rigwarden's console to a file | {record('ratio.small_file_vs_minifork', ratios(runs['rigwarden / (console to a file)'], runs['minimal fork server']), 'x', '{:.2f}')} | |")
    rows.append(f"| minimal fork server, rigwarden's console to /dev/null | {record('ratio.small_quiet_vs_minifork', ratios(runs['rigwarden / (console to /dev/null)'], runs['minimal fork server']), 'x', '{:.2f}')} | |")
    rows.append(f"| nginx | {record('ratio.small_vs_nginx', ratios(head, runs['nginx (1 worker)']), 'x', '{:.2f}')} | |")
    rows.append(f"| python forking server | {record('ratio.small_vs_python', ratios(head, runs['python forking http.server']), 'x', '{:.2f}')} | >= 4 |")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def minor_faults(pid):
    return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[7])


def mappings(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for _ in f)


def parent_cpu():
    """The parent's CPU time per connection, read from /proc: the serial part of the process
    model, steadier than a throughput that also depends on the client and the machine. Beside
    it, what does not depend on the machine's load at all: the parent's page faults per
    connection and its mappings, which each fork copies."""
    parents = {"rigwarden, console to a pipe": ("rigwarden", rw.pid, rw_port),
               "rigwarden, console to a file": ("rigwarden_file", filed.pid, file_port),
               "rigwarden, console to /dev/null": ("rigwarden_quiet", quiet.pid, quiet_port),
               "minimal fork server": ("minifork", mini.pid, mini_port)}
    cpu = {name: [] for name in parents}
    faults = {name: [] for name in parents}
    for r in range(ROUNDS):
        for name, (_, pid, port) in parents.items():
            before, faulted = cpu_seconds(pid), minor_faults(pid)
            good, bad, _ = loadclient(LOADCLIENT, port, "/", 20000, 16, expected_page)
            if bad:
                print(f"  {name}: {bad} bad responses", flush=True)
            cpu[name].append((cpu_seconds(pid) - before) / 20000 * 1e6)
            faults[name].append((minor_faults(pid) - faulted) / 20000)
    rows.append("")
    rows.append("| Parent CPU per connection (20 000 requests, 16 clients) | µs |")
    rows.append("|---|---|")
    for name, (key, _, _) in parents.items():
        rows.append(f"| {name} | {record('parent_cpu.' + key, cpu[name], 'us', '{:.1f}')} |")
    cheap = [m / r for m, r in zip(cpu["minimal fork server"], cpu["rigwarden, console to a pipe"])]
    rows.append(f"| minimal server / rigwarden (1.0 = as cheap) | {record('ratio.parent_cpu_minifork_vs_rigwarden', cheap, 'x', '{:.2f}')} |")
    rows.append("")
    rows.append("| Parent, independent of the load | page faults per connection | mappings |")
    rows.append("|---|---|---|")
    for name, (key, pid, _) in parents.items():
        count = mappings(pid)
        lines.append(f"BENCH parent_maps.{key}={count}")
        rows.append(f"| {name} | {record('parent_faults.' + key, faults[name], 'faults', '{:.2f}')} | {count} |")


def big_file():
    servers = {"rigwarden": ("rigwarden", f"http://127.0.0.1:{rw_port}/big.js"),
               "nginx": ("nginx", f"http://127.0.0.1:{nginx_port}/big.js"),
               "minimal fork server": ("minifork", f"http://127.0.0.1:{mini_file_port}/")}
    runs = {name: [] for name in servers}
    for r in range(ROUNDS):
        for name, (_, url) in servers.items():
            print(f"round {r + 1}/{ROUNDS}: 1 MiB from {name}", flush=True)
            runs[name].append(check(wrk(url, MIB, conns=8, seconds=BIG), name))
    rows.append("")
    rows.append("| 1 MiB script file (wrk -t4 -c8) | MB/s | bad |")
    rows.append("|---|---|---|")
    for name, (key, _) in servers.items():
        mbs = record(f"big.{key}.mbps", [x["rps"] * MIB / 1e6 for x in runs[name]], "MB/s")
        rows.append(f"| {name} | {mbs} | {sum(x['bad'] for x in runs[name])} |")
    rows.append(f"| ratio rigwarden / nginx (goal >= 0.8) | {record('ratio.big_vs_nginx', ratios(runs['rigwarden'], runs['nginx']), 'x', '{:.2f}')} | |")
    rows.append(f"| ratio rigwarden / minimal server | {record('ratio.big_vs_minifork', ratios(runs['rigwarden'], runs['minimal fork server']), 'x', '{:.2f}')} | |")


# The bench's own rigwarden instances poll the same simulated devices that getstats and the raw
# exchanges ask: every 10 s, three pollers at once, which put the median's spread at 1.06 to
# 1.83. Told an interval of an hour, once each has taken it, they ask nobody during the section
# (a poller reads asics.json again only at its next cycle); the route reads it on every request.
QUIET_INTERVAL = 3600


def quiet_pollers(timeout=30):
    write_asics(www, [], interval=QUIET_INTERVAL)
    deadline = time.time() + timeout
    for port in (rw_port, file_port, quiet_port):
        while time.time() < deadline:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/devices") as r:
                if json.load(r).get("interval") == QUIET_INTERVAL:
                    break
            time.sleep(0.2)
        else:
            print("  a poller did not take the quiet interval in time", flush=True)


def getstats():
    """/api/getstats against the raw exchanges of bench/rawpoll.c."""
    quiet_pollers()
    rows.append("")
    rows.append("| /api/getstats | ms per request (console to a pipe) | raw exchanges ms | ratio (goal <= 1.2 at 100) | console to /dev/null: ms, ratio |")
    rows.append("|---|---|---|---|---|")
    for n, count in ((1, 400), (10, 100), (100, 20)):
        addresses = [f"127.0.{200 + i // 250}.{i % 250 + 2}" for i in range(n)]
        sim = start_minersim(os.path.join(build, "minersim"), [a + ":4028" for a in addresses])
        write_asics(www, addresses, interval=QUIET_INTERVAL)
        stats, raw, quiet_ms = [], [], []
        for r in range(ROUNDS):
            for port, into in ((rw_port, stats), (quiet_port, quiet_ms)):
                good, bad, seconds = loadclient(LOADCLIENT, port, "/api/getstats", count, 1)
                if bad:
                    print(f"  getstats with {n} devices: {bad} bad responses", flush=True)
                into.append(seconds / count * 1000)
            out = os.popen(f"{os.path.join(build, 'bench', 'rawpoll')} {count} {' '.join(addresses)}").read().split()
            raw.append(float(out[0]) * 1000)
        label = f"{n} device{'s' if n > 1 else ''}"
        rows.append(f"| {label} | {record(f'getstats.{n}.ms', stats, 'ms', '{:.3f}')} | "
                    f"{record(f'raw.{n}.ms', raw, 'ms', '{:.3f}')} | "
                    f"{record(f'ratio.getstats_{n}', [a / b for a, b in zip(stats, raw)], 'x', '{:.2f}')} | "
                    f"{record(f'getstats_quiet.{n}.ms', quiet_ms, 'ms', '{:.3f}')}, "
                    f"{record(f'ratio.getstats_quiet_{n}', [a / b for a, b in zip(quiet_ms, raw)], 'x', '{:.2f}')} |")
        os.killpg(sim.pid, 9)
        sim.wait()
    write_asics(www, [])


def memory():
    pid = rw.pid
    before = rss_kb(pid)
    good, bad, seconds = loadclient(LOADCLIENT, rw_port, "/", 100000, 16, expected_page)
    time.sleep(1)
    after = rss_kb(pid)
    # Spread over four client addresses: one address may hold only so many connections.
    idle = [socket.create_connection(("127.0.0.1", rw_port), source_address=(f"127.0.0.{i % 4 + 2}", 0))
            for i in range(100)]
    deadline = time.time() + 10
    while len(children(pid)) < 100 and time.time() < deadline:
        time.sleep(0.05)
    kids = children(pid)
    child_private = rollup(kids[0], "Private_Clean") + rollup(kids[0], "Private_Dirty") if kids else -1
    pss_total = rollup(pid, "Pss") + sum(rollup(k, "Pss") for k in kids)
    rss_total = rss_kb(pid) + sum(rss_kb(k) for k in kids)
    for s in idle:
        s.close()
    rows.append("")
    rows.append("| Memory | KiB |")
    rows.append("|---|---|")
    rows.append(f"| parent resident before 100 000 requests | {before} |")
    rows.append(f"| parent resident after ({good} good, {bad} bad in {seconds:.1f} s) | {after} |")
    rows.append(f"| private memory of one child | {child_private} |")
    rows.append(f"| 100 slow clients: proportional set total (resident sum) | {pss_total} ({rss_total}) |")
    for key, value in (("mem.parent_before_kb", before), ("mem.parent_after_kb", after),
                       ("mem.child_private_kb", child_private), ("mem.pss_100_clients_kb", pss_total),
                       ("mem.rss_sum_100_clients_kb", rss_total), ("mem.requests_bad", bad)):
        lines.append(f"BENCH {key}={value}")
    results["mem.growth_kb"] = after - before


def goals():
    met = [(name, figure(results[key])) for name, key, figure in (
        ("small responses >= 0.9 x minimal fork server", "ratio.small_vs_minifork", lambda x: x >= 0.9),
        ("small responses >= 4 x python forking server", "ratio.small_vs_python", lambda x: x >= 4),
        ("1 MiB file >= 0.8 x nginx", "ratio.big_vs_nginx", lambda x: x >= 0.8),
        ("getstats per device <= 1.2 x raw exchange (100 devices)", "ratio.getstats_100", lambda x: x <= 1.2),
        ("parent resident size flat over 100 000 requests (growth <= 64 KiB)", "mem.growth_kb", lambda x: x <= 64),
    ) if key in results]
    rows.append("")
    rows.append("| Goal | met |")
    rows.append("|---|---|")
    for name, ok in met:
        rows.append(f"| {name} | {'yes' if ok else 'NO'} |")
        lines.append(f"GOAL {'PASS' if ok else 'FAIL'} {name}")
    rows.append("")
    rows.append(f"zombies after the run: {zombies(rw.pid)}; parent descriptors: {fd_count(rw.pid)}")


for name, section in (("small", small_responses), ("parent_cpu", parent_cpu), ("big", big_file),
                      ("getstats", getstats), ("memory", memory)):
    if name in SECTIONS:
        section()
goals()
write_report(build, "bench.md", rows, lines)
