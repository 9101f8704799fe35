#!/usr/bin/env python3
"""The Prometheus route against the statistics route, on loopback.
1. 100 healthy minersim devices: /metrics time against /api/getstats time (goal <= 1.1).
2. 1000 devices of which 50 never complete the handshake (a listener behind a full accept
   queue drops their SYNs, so the 3 s connect bound runs out): /metrics time against that
   bound (goal <= 1.3; polling one device after the other would take 150 s).
Usage: bench/metrics.py BUILD_DIR   (environment: ROUNDS)"""
import os
import socket
import sys
import time

from common import (make_workdir, start_minersim, start_rigwarden, summary, write_asics,
                    write_report)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CONNECT_BOUND_S = 3.0  # kMinerConnectTimeout

work = make_workdir("rigwarden-bench-metrics-")
rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work)
lines, rows = [], []


def get(target):
    """Seconds for one whole response, and the response."""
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
    return time.perf_counter() - start, b"".join(chunks)


def timed(target, count, devices_up):
    """Mean seconds per request over count requests; every response is checked."""
    total = 0.0
    for _ in range(count):
        seconds, response = get(target)
        total += seconds
        if target == "/metrics":
            ok = response.endswith(b"\n") and response.count(b"rigwarden_device_up{") >= devices_up \
                and response.count(b"} 1\n") >= devices_up
        else:
            ok = response.endswith(b"}")
        if not ok:
            raise RuntimeError(f"bad response for {target}: {response[-200:]!r}")
    return total / count


def record(key, values, unit, fmt):
    med, lo, hi = summary(values)
    lines.append(f"BENCH {key}={med:.4f} min={lo:.4f} max={hi:.4f} unit={unit}")
    return med, f"{fmt.format(med)} ({fmt.format(lo)} to {fmt.format(hi)})"


def healthy_fleet():
    addresses = [f"127.1.{i // 250}.{i % 250 + 2}" for i in range(100)]
    sim = start_minersim(os.path.join(build, "minersim"), [a + ":4028" for a in addresses])
    write_asics(work, addresses)
    metrics, stats = [], []
    timed("/metrics", 2, 100)
    for _ in range(ROUNDS):
        metrics.append(timed("/metrics", 10, 100) * 1000)
        stats.append(timed("/api/getstats", 10, 100) * 1000)
    os.killpg(sim.pid, 9)
    sim.wait()
    _, m = record("metrics.100.ms", metrics, "ms", "{:.2f}")
    _, g = record("getstats.100.ms", stats, "ms", "{:.2f}")
    ratio, r = record("ratio.metrics_vs_getstats_100", [a / b for a, b in zip(metrics, stats)],
                      "x", "{:.2f}")
    rows.append(f"| 100 healthy devices | {m} ms | {g} ms | {r} (goal <= 1.1) |")
    return ratio <= 1.1


def fleet_with_dead_devices():
    dead = [f"127.2.0.{i + 2}" for i in range(50)]
    healthy = [f"127.3.{i // 250}.{i % 250 + 2}" for i in range(950)]
    # Each dead device: a listener that never accepts, its one-place queue filled, so that
    # the kernel drops further SYNs and the connect waits out its bound.
    holders = []
    for address in dead:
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
    sim = start_minersim(os.path.join(build, "minersim"), [a + ":4028" for a in healthy])
    # Dead and healthy devices mixed, as a real fleet would have them.
    mixed = [x for pair in zip(dead, healthy[:50]) for x in pair] + healthy[50:]
    write_asics(work, mixed)
    seconds = [timed("/metrics", 1, 950) for _ in range(ROUNDS)]
    os.killpg(sim.pid, 9)
    sim.wait()
    for h in holders:
        h.close()
    _, t = record("metrics.1000_50dead.s", seconds, "s", "{:.2f}")
    ratio, r = record("ratio.metrics_vs_connect_bound", [s / CONNECT_BOUND_S for s in seconds],
                      "x", "{:.2f}")
    rows.append(f"| 1000 devices, 50 never connect | {t} s | (one after the other: 150 s) | "
                f"{r} of the 3 s bound (goal <= 1.3) |")
    return ratio <= 1.3


rows.append("| /metrics | /metrics | /api/getstats | ratio |")
rows.append("|---|---|---|---|")
goals = [("metrics <= 1.1 x getstats, 100 healthy devices", healthy_fleet()),
         ("metrics <= 1.3 x the connect bound, 1000 devices with 50 dead",
          fleet_with_dead_devices())]
write_report(build, "bench-metrics.md", rows, lines)
for name, met in goals:
    print(f"GOAL {'PASS' if met else 'FAIL'} {name}")
