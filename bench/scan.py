#!/usr/bin/env python3
"""rigwarden-scan over a /16 of loopback addresses of which 1 % are minersim devices (a third
each Avalons, Antminers and Whatsminers), side by side with the anchor (a minimal C scanner
with epoll, the same in-flight bound and bounds, bench/anchor_scan.c), alternately, in one run:
1. the scan's time against the anchor's (goal <= 1.5);
2. every device found with its family's type (goal: all of them).
Usage: bench/scan.py BUILD_DIR   (environment: ROUNDS, IN_FLIGHT)"""
import json
import os
import resource
import subprocess
import sys
import time

from common import start_minersim, summary, write_report

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
IN_FLIGHT = os.environ.get("IN_FLIGHT", "512")
NET = "127.229"  # the /16 scanned
FAMILIES = [("", "A1066"), ("=antminer", "S19"), ("=whatsminer", "M30S")]

_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

devices = {}
for k, host in enumerate(range(1, 65536, 100)):
    address = f"{NET}.{host // 256}.{host % 256}"
    devices[address] = FAMILIES[k % 3]
args = [f"{a}:4028{modes}" for a, (modes, _) in devices.items()]
sim = start_minersim(os.path.join(build, "minersim"), args)
lines, rows = [], []
try:
    scans, anchors, found_ok = [], [], []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        out = subprocess.run([os.path.join(build, "rigwarden-scan"), "--large", "--in-flight",
                              IN_FLIGHT, f"{NET}.0.0/16"], capture_output=True, text=True,
                             timeout=600, check=True).stdout
        scans.append(time.perf_counter() - start)
        found = {d["address"]: d["type"] for d in json.loads(out)["asics"].values()}
        found_ok.append(found == {a: t for a, (_, t) in devices.items()})
        anchor = subprocess.run([os.path.join(build, "bench", "anchor_scan"), f"{NET}.0.0",
                                 f"{NET}.255.255", IN_FLIGHT, '{"command":"version"}'],
                                capture_output=True, text=True, timeout=600, check=True).stdout
        anchors.append(float(anchor.split()[0].split("=")[1]))
    ratios = [s / a for s, a in zip(scans, anchors)]
    for key, values, unit in (("scan_seconds", scans, "s"), ("anchor_scan_seconds", anchors, "s"),
                              ("scan_ratio", ratios, "")):
        med, lo, hi = summary(values)
        lines.append(f"BENCH {key}={med:.4f} min={lo:.4f} max={hi:.4f} unit={unit}")
        rows.append(f"| {key} | {med:.3f} ({lo:.3f} to {hi:.3f}) |")
    write_report(build, "bench-scan.md",
                 ["| Scan of a /16, 1 % devices | median (min to max) |", "|---|---|"] + rows, lines)
    ratio = summary(ratios)[0]
    print(f"GOAL {'PASS' if ratio <= 1.5 else 'FAIL'} scan within 1.5x of the anchor ({ratio:.2f})")
    print(f"GOAL {'PASS' if all(found_ok) else 'FAIL'} every device found with its type "
          f"({len(devices)} devices)")
finally:
    sim.terminate()
    sim.wait()
