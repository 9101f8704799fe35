#!/usr/bin/env python3
"""make soak: about 60 s of mixed load on one rigwarden, then proof that nothing was lost.
- wrk, 48 connections in all, on "/", a script file and "/api/asictypes" (bodies verified);
- a verifying client on "/" in parallel, comparing every response byte for byte;
- a client polling /api/getstats in a loop against devices among which one hangs, one answers
  garbage and one is absent;
- 50 idle connections from another address, kept open and renewed, each of which must be freed
  within its bound.
rigwarden serves at most kMaxConnectionsPerClient connections of one client address at once, so
the clients of 127.0.0.1 stay below it and the idle ones come from 127.0.0.2.
Usage: bench/soak.py BUILD_DIR   (environment: SOAK_SECONDS, default 60)"""
import os
import socket
import subprocess
import sys
import threading
import time

from common import (PAGE, children, fd_count, loadclient, make_workdir, rss_kb, server_constant,
                    start_minersim, start_rigwarden, wrk_command, write_asics, write_page_response,
                    zombies)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SECONDS = int(os.environ.get("SOAK_SECONDS", "60"))
# The first-bytes bound counts from the accept; the client-side check adds a margin for the
# wait in the listen queue and for a loaded machine, and reports the worst time it saw.
IDLE_BOUND = server_constant("http/connection.h", "kFirstBytesTimeout") / 1000 + 5
IDLE_ADDRESS = "127.0.0.2"

www = make_workdir("rigwarden-soak-")
script = os.urandom(48 * 1024).hex()[:64 * 1024].encode()
with open(os.path.join(www, "app.js"), "wb") as f:
    f.write(script)
good_dev, hung, garbage, absent = "127.0.210.2", "127.0.210.3", "127.0.210.4", "127.0.210.5"
start_minersim(os.path.join(build, "minersim"),
               [good_dev + ":4028", hung + ":4028=hang", garbage + ":4028=garbage"])
write_asics(www, [good_dev, hung, garbage, absent], ["good", "hung", "garbage", "absent"])
rw, port = start_rigwarden(os.path.join(build, "rigwarden"), www)
pid = rw.pid
expected = write_page_response(www)
# A few requests first, so that the parent's first-use pages are not counted as growth, and the
# poller's first snapshot, whose descriptor the parent keeps from then on.
snapshot_deadline = time.time() + 30
while time.time() < snapshot_deadline and not any(
        os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:") for fd in os.listdir(f"/proc/{pid}/fd")):
    time.sleep(0.1)
loadclient(os.path.join(build, "bench", "loadclient"), port, "/", 50, 2, expected)
time.sleep(0.5)
fds_before, rss_before = fd_count(pid), rss_kb(pid)

failures = []
stop = threading.Event()
counts = {"getstats": 0, "getstats_bad": 0, "idle": 0, "idle_late": 0, "verified": 0,
          "idle_worst": 0.0}


def poll_stats():
    while not stop.is_set():
        good, bad, _ = loadclient(os.path.join(build, "bench", "loadclient"), port, "/api/getstats", 1, 1)
        counts["getstats"] += good
        counts["getstats_bad"] += bad


def idle_clients():
    while not stop.is_set():
        conns = [socket.create_connection(("127.0.0.1", port), source_address=(IDLE_ADDRESS, 0))
                 for _ in range(50)]
        opened = time.time()
        for c in conns:
            c.settimeout(max(0.1, IDLE_BOUND - (time.time() - opened)))
            try:
                data = b""
                while True:
                    piece = c.recv(4096)
                    if not piece:
                        break
                    data += piece
                counts["idle"] += 1
                counts["idle_worst"] = max(counts["idle_worst"], time.time() - opened)
            except socket.timeout:
                counts["idle_late"] += 1
            c.close()


def verified_clients():
    end = time.time() + SECONDS
    while time.time() < end:
        good, bad, _ = loadclient(os.path.join(build, "bench", "loadclient"), port, "/", 2000, 4, expected)
        counts["verified"] += good
        if bad:
            failures.append(f"{bad} responses to / were not byte for byte right")


threads = [threading.Thread(target=f, daemon=True) for f in (poll_stats, idle_clients, verified_clients)]
for t in threads:
    t.start()
wrks = []
for target, length, conns in (("/", len(PAGE), 16), ("/app.js", len(script), 16), ("/api/asictypes", 39, 16)):
    wrks.append((target, subprocess.Popen(
        # wrk counts an answer slower than its time-out as a "timeout" but still reads it, so
        # those are reported as slow, not as lost; lost or cut responses show as bad bodies
        # here and in the byte-for-byte client.
        wrk_command(f"http://127.0.0.1:{port}{target}", length, threads=2, conns=conns,
                    seconds=SECONDS, timeout="20s"),
        stdout=subprocess.PIPE, text=True)))
wrk_good = 0
for target, p in wrks:
    out = p.communicate(timeout=SECONDS + 120)[0]
    line = [l for l in out.splitlines() if l.startswith("VERIFY")][0]
    good, bad = (int(x.split("=")[1]) for x in line.split()[1:])
    wrk_good += good
    latency = [l.split() for l in out.splitlines() if l.strip().startswith(("99%", "Latency"))]
    print(f"wrk on {target}: {good} verified; " + "; ".join(" ".join(x) for x in latency), flush=True)
    for kind in ("connect", "timeout"):
        if f"{kind} " in out:
            n = int(out.split(f"{kind} ")[1].split(",")[0].split()[0])
            if n and kind == "connect":
                failures.append(f"wrk on {target}: {n} connect errors")
            elif n:
                print(f"wrk on {target}: {n} answers slower than 20 s", flush=True)
    if bad:
        failures.append(f"wrk on {target}: {bad} responses cut or wrong")
stop.set()
for t in threads:
    t.join(timeout=60)

# Let the last children end: the hung device's poll and the idle connections have bounds.
deadline = time.time() + 20
while children(pid) and time.time() < deadline:
    time.sleep(0.2)
if counts["getstats_bad"]:
    failures.append(f"{counts['getstats_bad']} /api/getstats responses incomplete")
if counts["idle_late"]:
    failures.append(f"{counts['idle_late']} idle connections not freed within {IDLE_BOUND} s")
if zombies(pid):
    failures.append(f"{zombies(pid)} zombies")
if children(pid):
    failures.append(f"{len(children(pid))} children still running")
fds_after, rss_after = fd_count(pid), rss_kb(pid)
if fds_after != fds_before:
    failures.append(f"parent descriptors {fds_before} -> {fds_after}")
if rss_after > rss_before + 64:
    failures.append(f"parent resident {rss_before} -> {rss_after} KiB")
still = loadclient(os.path.join(build, "bench", "loadclient"), port, "/", 10, 1, expected)
if still[0] != 10:
    failures.append("server no longer answers")

print(f"soak of {SECONDS} s: {wrk_good} wrk responses verified, {counts['verified']} responses "
      f"compared byte for byte, {counts['getstats']} /api/getstats polls, {counts['idle']} idle "
      f"connections freed in time (worst {counts['idle_worst']:.1f} s after connecting); parent descriptors {fds_before} -> {fds_after}, resident "
      f"{rss_before} -> {rss_after} KiB, zombies {zombies(pid)}")
print("SOAK " + ("PASS" if not failures else "FAIL"))
for f in failures:
    print("  " + f)
sys.exit(1 if failures else 0)
