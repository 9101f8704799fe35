#!/usr/bin/env python3
"""make bench: rigwarden side by side with the anchors of its process model, on loopback.
Each pair is measured alternately, ROUNDS times, and reported as median (min to max).
Usage: bench/run.py BUILD_DIR   (environment: ROUNDS, SECONDS_SMALL, SECONDS_BIG)"""
import os
import socket
import sys
import time

from common import (PAGE, children, fd_count, free_port, loadclient, make_workdir, rollup,
                    rss_kb, start_minersim, start_nginx, start_python, start_rigwarden,
                    summary, wait_port, wrk, write_page_response, zombies, start)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SMALL = int(os.environ.get("SECONDS_SMALL", "10"))
BIG = int(os.environ.get("SECONDS_BIG", "5"))
MIB = 1 << 20

work = make_workdir("rigwarden-bench-")
www = os.path.join(work, "www")
os.makedirs(www)
with open(os.path.join(www, "big.js"), "wb") as f:
    f.write(os.urandom(MIB))
with open(os.path.join(www, "asics.json"), "w") as f:
    f.write('{"mode":"manual","asics":{}}')

rw, rw_port = start_rigwarden(os.path.join(build, "rigwarden"), www)
# The same server with its console sent to /dev/null shows what writing the console to a
# file costs: the parent's progress text per connection, the log lines of every child.
quiet_port = free_port()
quiet = start([os.path.join(build, "rigwarden"), "-p", str(quiet_port)], cwd=www)
wait_port(quiet_port)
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


# 1. small responses
small = {
    "rigwarden /": (f"http://127.0.0.1:{rw_port}/", len(PAGE)),
    "rigwarden /api/asictypes": (f"http://127.0.0.1:{rw_port}/api/asictypes", 39),
    "rigwarden / (console to /dev/null)": (f"http://127.0.0.1:{quiet_port}/", len(PAGE)),
    "minimal fork server": (f"http://127.0.0.1:{mini_port}/", len(PAGE)),
    "nginx (1 worker)": (f"http://127.0.0.1:{nginx_port}/", len(PAGE)),
    "python forking http.server": (f"http://127.0.0.1:{python_port}/", len(PAGE)),
}
runs = {name: [] for name in small}
for r in range(ROUNDS):
    for name, (url, length) in small.items():
        print(f"round {r + 1}/{ROUNDS}: {name}", flush=True)
        runs[name].append(check(wrk(url, length, seconds=SMALL), name))
rows.append("| Small responses (wrk -t4 -c32, Connection: close) | req/s | p50 ms | p99 ms | bad |")
rows.append("|---|---|---|---|---|")
for name in small:
    key = name.split(" ")[0] + ("_asictypes" if "asictypes" in name else "") + ("_quiet" if "null" in name else "")
    rps = record(f"small.{key}.rps", [x["rps"] for x in runs[name]], "req/s")
    p50 = record(f"small.{key}.p50", [x["p50"] for x in runs[name]], "ms", "{:.2f}")
    p99 = record(f"small.{key}.p99", [x["p99"] for x in runs[name]], "ms", "{:.2f}")
    bad = sum(x["bad"] + x["connect_errors"] + x["timeouts"] for x in runs[name])
    rows.append(f"| {name} | {rps} | {p50} | {p99} | {bad} |")
ratio_mini = [a["rps"] / b["rps"] for a, b in zip(runs["rigwarden /"], runs["minimal fork server"])]
ratio_quiet = [a["rps"] / b["rps"] for a, b in zip(runs["rigwarden / (console to /dev/null)"], runs["minimal fork server"])]
ratio_nginx = [a["rps"] / b["rps"] for a, b in zip(runs["rigwarden /"], runs["nginx (1 worker)"])]
ratio_py = [a["rps"] / b["rps"] for a, b in zip(runs["rigwarden /"], runs["python forking http.server"])]
rows.append("")
rows.append("| Ratio of rigwarden / | median (min to max) | goal |")
rows.append("|---|---|---|")
rows.append(f"| minimal fork server | {record('ratio.small_vs_minifork', ratio_mini, 'x', '{:.2f}')} | >= 0.9 |")
rows.append(f"| minimal fork server, with rigwarden's console to /dev/null | {record('ratio.small_quiet_vs_minifork', ratio_quiet, 'x', '{:.2f}')} | |")
rows.append(f"| nginx | {record('ratio.small_vs_nginx', ratio_nginx, 'x', '{:.2f}')} | |")
rows.append(f"| python forking server | {record('ratio.small_vs_python', ratio_py, 'x', '{:.2f}')} | >= 4 |")

# 1b. the parent's CPU time per connection, read from /proc: the serial part of the process
# model, steadier than a throughput that also depends on the client and the machine
def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


expected_page = write_page_response(work)
parents = {"rigwarden": (rw.pid, rw_port), "rigwarden, console to /dev/null": (quiet.pid, quiet_port),
           "minimal fork server": (mini.pid, mini_port)}
cpu = {name: [] for name in parents}
for r in range(ROUNDS):
    for name, (pid, port) in parents.items():
        before_cpu = cpu_seconds(pid)
        good, bad, _ = loadclient(os.path.join(build, "bench", "loadclient"), port, "/", 20000, 16, expected_page)
        if bad:
            print(f"  {name}: {bad} bad responses", flush=True)
        cpu[name].append((cpu_seconds(pid) - before_cpu) / 20000 * 1e6)
rows.append("")
rows.append("| Parent CPU per connection (20 000 requests, 16 clients) | µs |")
rows.append("|---|---|")
for name in parents:
    rows.append(f"| {name} | {record('parent_cpu.' + name.split(',')[0].split(' ')[0] + ('_quiet' if 'null' in name else ''), cpu[name], 'us', '{:.1f}')} |")
cpu_ratio = [m / r for m, r in zip(cpu["minimal fork server"], cpu["rigwarden"])]
rows.append(f"| minimal server / rigwarden (1.0 = as cheap) | {record('ratio.parent_cpu_minifork_vs_rigwarden', cpu_ratio, 'x', '{:.2f}')} |")

# 2. 1 MiB script file
big = {
    "rigwarden": (f"http://127.0.0.1:{rw_port}/big.js", MIB),
    "nginx": (f"http://127.0.0.1:{nginx_port}/big.js", MIB),
    "minimal fork server": (f"http://127.0.0.1:{mini_file_port}/", MIB),
}
bruns = {name: [] for name in big}
for r in range(ROUNDS):
    for name, (url, length) in big.items():
        print(f"round {r + 1}/{ROUNDS}: 1 MiB from {name}", flush=True)
        bruns[name].append(check(wrk(url, length, conns=8, seconds=BIG), name))
rows.append("")
rows.append("| 1 MiB script file (wrk -t4 -c8) | MB/s | bad |")
rows.append("|---|---|---|")
for name in big:
    mbs = record(f"big.{name.split(' ')[0]}.mbps", [x["rps"] * MIB / 1e6 for x in bruns[name]], "MB/s")
    rows.append(f"| {name} | {mbs} | {sum(x['bad'] for x in bruns[name])} |")
ratio_big = [a["rps"] / b["rps"] for a, b in zip(bruns["rigwarden"], bruns["nginx"])]
ratio_big_mini = [a["rps"] / b["rps"] for a, b in zip(bruns["rigwarden"], bruns["minimal fork server"])]
rows.append(f"| ratio rigwarden / nginx (goal >= 0.8) | {record('ratio.big_vs_nginx', ratio_big, 'x', '{:.2f}')} | |")
rows.append(f"| ratio rigwarden / minimal server | {record('ratio.big_vs_minifork', ratio_big_mini, 'x', '{:.2f}')} | |")

# 3. /api/getstats against the raw exchanges
rows.append("")
rows.append("| /api/getstats | ms per request | raw exchanges ms | ratio (goal <= 1.2 at 100) | console to /dev/null: ms, ratio |")
rows.append("|---|---|---|---|---|")
for n, count in ((1, 400), (10, 100), (100, 20)):
    addresses = [f"127.0.{200 + i // 250}.{i % 250 + 2}" for i in range(n)]
    sim = start_minersim(os.path.join(build, "minersim"), [a + ":4028" for a in addresses])
    with open(os.path.join(www, "asics.json"), "w") as f:
        members = ",".join(f'"rig{i:03d}":{{"type":"A1066","address":"{a}"}}' for i, a in enumerate(addresses))
        f.write('{"mode":"manual","asics":{' + members + "}}")
    stats, raw, quiet = [], [], []
    for r in range(ROUNDS):
        for port, into in ((rw_port, stats), (quiet_port, quiet)):
            good, bad, seconds = loadclient(os.path.join(build, "bench", "loadclient"), port, "/api/getstats", count, 1)
            if bad:
                print(f"  getstats with {n} devices: {bad} bad responses", flush=True)
            into.append(seconds / count * 1000)
        out = os.popen(f"{os.path.join(build, 'bench', 'rawpoll')} {count} {' '.join(addresses)}").read().split()
        raw.append(float(out[0]) * 1000)
    ratio = [a / b for a, b in zip(stats, raw)]
    quiet_ratio = [a / b for a, b in zip(quiet, raw)]
    rows.append(f"| {n} device{'s' if n > 1 else ''} | {record(f'getstats.{n}.ms', stats, 'ms', '{:.3f}')} | "
                f"{record(f'raw.{n}.ms', raw, 'ms', '{:.3f}')} | {record(f'ratio.getstats_{n}', ratio, 'x', '{:.2f}')} | "
                f"{record(f'getstats_quiet.{n}.ms', quiet, 'ms', '{:.3f}')}, "
                f"{record(f'ratio.getstats_quiet_{n}', quiet_ratio, 'x', '{:.2f}')} |")
    os.killpg(sim.pid, 9)
    sim.wait()
with open(os.path.join(www, "asics.json"), "w") as f:
    f.write('{"mode":"manual","asics":{}}')

# 4. memory
pid = rw.pid
before = rss_kb(pid)
good, bad, seconds = loadclient(os.path.join(build, "bench", "loadclient"), rw_port, "/", 100000, 16, expected_page)
time.sleep(1)
after = rss_kb(pid)
idle = []
for _ in range(100):
    idle.append(socket.create_connection(("127.0.0.1", rw_port)))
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

goals = [
    ("small responses >= 0.9 x minimal fork server", results["ratio.small_vs_minifork"] >= 0.9),
    ("small responses >= 4 x python forking server", results["ratio.small_vs_python"] >= 4),
    ("1 MiB file >= 0.8 x nginx", results["ratio.big_vs_nginx"] >= 0.8),
    ("getstats per device <= 1.2 x raw exchange (100 devices)", results["ratio.getstats_100"] <= 1.2),
    ("parent resident size flat over 100 000 requests (growth <= 64 KiB)", results["mem.growth_kb"] <= 64),
]
rows.append("")
rows.append("| Goal | met |")
rows.append("|---|---|")
for name, met in goals:
    rows.append(f"| {name} | {'yes' if met else 'NO'} |")
    lines.append(f"GOAL {'PASS' if met else 'FAIL'} {name}")
rows.append("")
rows.append(f"zombies after the run: {zombies(pid)}; parent descriptors: {fd_count(pid)}")

table = "\n".join(rows)
with open(os.path.join(build, "bench.md"), "w") as f:
    f.write(table + "\n")
print()
print(table)
print()
print("\n".join(lines))
print(f"\ntable written to {os.path.join(build, 'bench.md')}")
