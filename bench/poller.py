#!/usr/bin/env python3
"""The fleet poller at 10 000 devices, on loopback, side by side with the anchor (a minimal C
poller with epoll and every device in flight, bench/anchor_poller.c):
1. one cycle of 10 000 healthy devices against the anchor's cycle (goal <= 1.5);
2. 10 000 devices of which 5 % never complete the handshake and 5 % hang: the cycle against
   the 10 s exchange bound (goal <= 1.2);
3. /metrics and /api/devices at 10 000 devices: the time of one whole response (goal <= 100 ms);
4. device connections per interval while 10 dashboard clients and 2 scrapers ask in a loop
   (goal: exactly one per device).
The cycle's length is the snapshot's own "pollSeconds".
Usage: bench/poller.py BUILD_DIR   (environment: DEVICES, ROUNDS)"""
import collections
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

from common import make_workdir, start_minersim, start_rigwarden, summary, write_report

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
DEVICES = int(os.environ.get("DEVICES", "10000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
EXCHANGE_BOUND_S = 10.0  # kMinerExchangeTimeout
COMMAND = "summary+estats+pools+version"  # the A1066 row's poll command
SHARD = 2500

# Every device in flight needs a descriptor here (the fillers), in minersim and in the poller.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

work = make_workdir("rigwarden-bench-poller-")
lines, rows = [], []


def addresses(block, count):
    return [f"127.{block}.{i // 250}.{i % 250 + 2}" for i in range(count)]


def write_config(devices, interval):
    members = {f"rig{i:05d}": {"type": "A1066", "address": a} for i, a in enumerate(devices)}
    with open(os.path.join(work, "asics.json"), "w") as f:
        json.dump({"mode": "manual", "interval": interval, "asics": members}, f)


def get(port, target):
    """Seconds for one whole response, and its body."""
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    chunks = []
    while True:
        data = s.recv(1 << 20)
        if not data:
            break
        chunks.append(data)
    s.close()
    response = b"".join(chunks)
    return time.perf_counter() - start, response[response.find(b"\r\n\r\n") + 4:]


def snapshot(port):
    return json.loads(get(port, "/api/devices")[1])


def cycles(port, count, timeout):
    """The pollSeconds of the next count snapshots with devices in them."""
    seen, last = [], None
    deadline = time.time() + timeout
    while len(seen) < count and time.time() < deadline:
        s = snapshot(port)
        if s.get("time") and s["time"] != last and s.get("devices"):
            seen.append(s["pollSeconds"])
            last = s["time"]
        time.sleep(0.1)
    if len(seen) < count:
        raise RuntimeError(f"only {len(seen)} of {count} snapshots within {timeout} s")
    return seen


def record(key, values, unit, fmt):
    med, lo, hi = summary(values)
    lines.append(f"BENCH {key}={med:.4f} min={lo:.4f} max={hi:.4f} unit={unit}")
    return med, f"{fmt.format(med)} ({fmt.format(lo)} to {fmt.format(hi)})"


def anchor(devices):
    """The anchor's cycles, after one to warm up, as the poller's first cycle is left out."""
    out = subprocess.run([os.path.join(build, "bench", "anchor_poller"), str(ROUNDS + 1),
                          COMMAND], input="\n".join(devices), capture_output=True, text=True,
                         timeout=600).stdout
    return [float(line.split()[0].split("=")[1]) for line in out.splitlines()][1:]


def start_fleet(pairs, record=None):
    """minersim in shards: each of its processes holds a listening socket per device and one
    more per connection, and the descriptor limit is per process."""
    sims = []
    for i in range(0, len(pairs), SHARD):
        options = ["--record", record] if record else []
        sims.append(start_minersim(os.path.join(build, "minersim"), options + pairs[i:i + SHARD]))
    return sims


def stop(processes):
    for p in processes:
        os.killpg(p.pid, 9)
        p.wait()


def watch(port, halt, latencies):
    """Ten dashboards and two scrapers, each asking again as soon as it has its answer."""
    def client(target):
        while not halt.is_set():
            seconds, body = get(port, target)
            if not body:
                raise RuntimeError(f"empty {target}")
            latencies[target].append(seconds)
    threads = [threading.Thread(target=client, args=("/api/devices",)) for _ in range(10)]
    threads += [threading.Thread(target=client, args=("/metrics",)) for _ in range(2)]
    for t in threads:
        t.start()
    return threads


def connections_per_device(path):
    counts = collections.Counter()
    hex_command = (COMMAND.encode() + b"\0").hex()
    with open(path) as f:
        for line in f:
            address, sent = line.split()
            counts[address] += 1 if sent == hex_command else 1000  # anything else is a fault
    return counts


def healthy_fleet():
    devices = addresses(10, DEVICES)
    sims = start_fleet([a + ":4028" for a in devices])
    anchor_seconds = anchor(devices)
    write_config(devices, 5)
    rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    poll_seconds = cycles(port, ROUNDS + 1, 60 + ROUNDS * 10)[1:]
    # The routes alone, one request after the other.
    route = {t: [get(port, t)[0] * 1000 for _ in range(20)] for t in ("/api/devices", "/metrics")}
    stop([rw] + sims)

    _, a = record("anchor.cycle.s", anchor_seconds, "s", "{:.3f}")
    _, c = record("poller.cycle.s", poll_seconds, "s", "{:.3f}")
    ratio, r = record("ratio.poller_vs_anchor",
                      [p / summary(anchor_seconds)[0] for p in poll_seconds], "x", "{:.2f}")
    rows.append(f"| one cycle, {DEVICES} healthy | {c} s | anchor {a} s | {r} (goal <= 1.5) |")
    goals = [("cycle <= 1.5 x the anchor", ratio <= 1.5)]
    for target, values in route.items():
        _, t = record(f"route{target.replace('/', '.')}.ms", values, "ms", "{:.1f}")
        rows.append(f"| {target} at {DEVICES} devices | {t} ms | | goal <= 100 ms |")
        goals.append((f"{target} <= 100 ms at {DEVICES} devices", max(values) <= 100))
    return goals


def watched_fleet():
    devices = addresses(11, DEVICES)
    record_path = os.path.join(work, "record")
    sims = start_fleet([a + ":4028" for a in devices], record_path)
    write_config(devices, 5)
    rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    halt, latencies = threading.Event(), collections.defaultdict(list)
    threads = watch(port, halt, latencies)
    cycles(port, ROUNDS, 60 + ROUNDS * 10)
    halt.set()
    for t in threads:
        t.join()
    # Counted right after a snapshot, while no cycle is under way.
    counted_at = snapshot(port)["time"]
    while snapshot(port)["time"] == counted_at:
        time.sleep(0.05)
    counts = connections_per_device(record_path)
    done = len(counts) and round(sum(counts.values()) / len(counts))
    per_cycle = [counts.get(f"{a}:4028", 0) / max(done, 1) for a in devices]
    stop([rw] + sims)

    goals = []
    for target, values in latencies.items():
        _, b = record(f"route{target.replace('/', '.')}.watched.ms",
                      [s * 1000 for s in values], "ms", "{:.1f}")
        rows.append(f"| {target} at {DEVICES} devices, 12 clients asking | {b} ms | | |")
    _, k = record("connections.per_device_per_cycle", per_cycle, "", "{:.2f}")
    rows.append(f"| connections per device per cycle, 10 dashboards + 2 scrapers, {done} cycles "
                f"| {k} | | goal exactly 1 |")
    goals.append(("exactly one connection per device per cycle",
                  min(per_cycle) == max(per_cycle) == 1))
    return goals


def never_connecting(devices):
    """Listeners that never accept, their one-place queue filled, so that the kernel drops
    further SYNs and each connect waits out its bound."""
    holders = []
    for address in devices:
        listener = socket.socket()
        listener.bind((address, 4028))
        listener.listen(0)
        holders.append(listener)
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            try:
                filler.connect((address, 4028))
            except BlockingIOError:
                pass
            holders.append(filler)
    time.sleep(0.2)
    return holders


def fleet_with_dead_devices():
    tenth = DEVICES // 20
    dead, hung = addresses(20, tenth), addresses(21, tenth)
    healthy = addresses(22, DEVICES - 2 * tenth)
    holders = never_connecting(dead)
    sims = start_fleet([a + ":4028=hang" for a in hung] + [a + ":4028" for a in healthy])
    # Dead, hung and healthy devices mixed, as a real fleet would have them.
    mixed = [x for trio in zip(dead, hung, healthy) for x in trio] + healthy[tenth:]
    write_config(mixed, 12)
    rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    poll_seconds = cycles(port, 2, 60)
    stop([rw] + sims)
    for h in holders:
        h.close()
    _, t = record("poller.cycle_5pc_dead_5pc_hung.s", poll_seconds, "s", "{:.2f}")
    ratio, r = record("ratio.cycle_vs_exchange_bound",
                      [s / EXCHANGE_BOUND_S for s in poll_seconds], "x", "{:.2f}")
    rows.append(f"| one cycle, {DEVICES} with 5 % never connecting and 5 % hung | {t} s | "
                f"bound 10 s | {r} (goal <= 1.2) |")
    return [("cycle <= 1.2 x the 10 s bound with 5 % dead and 5 % hung", ratio <= 1.2)]


rows.append("| poller | rigwarden | beside | ratio or goal |")
rows.append("|---|---|---|---|")
goals = healthy_fleet() + watched_fleet() + fleet_with_dead_devices()
write_report(build, "bench-poller.md", rows, lines)
for name, met in goals:
    print(f"GOAL {'PASS' if met else 'FAIL'} {name}")
