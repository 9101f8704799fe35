#!/usr/bin/env python3
"""The fleet poller at 10 000 devices, on loopback, side by side with the anchor (a minimal C
poller with epoll and every device in flight, bench/anchor_poller.c):
1. one cycle of 10 000 healthy devices against the anchor's cycle (goal <= 1.5);
2. 10 000 devices of which 5 % never complete the handshake and 5 % hang: the cycle against
   the 10 s exchange bound (goal <= 1.2), and at the default 10 s interval a healthy device's
   replies against the interval (goal: kept, every <= 1.1 x 10 s);
3. /metrics and /api/devices at 10 000 devices: the time of one whole response (goal <= 100 ms);
4. device connections per interval while 10 dashboard clients and 2 scrapers ask in a loop
   (goal: exactly one per device);
5. at the healthy fleet: the poller's processor time per device per cycle beside the anchor's
   (goal <= 1.2), its peak resident size per device (goal <= 2 KB), healthy devices read
   unreachable (goal 0), and the gzip forms of both routes (goal >= 8x smaller).
The cycle's length is the snapshot's own "pollSeconds".
DEVICES=100000 (not part of `make bench`: some ten minutes) runs the healthy fleet alone at that
size, unless PARTS says otherwise. NOFILE sets the descriptor limit that rigwarden, minersim
and the anchor run under (as root, beyond the hard limit); the anchor is then given the
poller's own window of devices in flight.
BLOCK=N puts every part's devices into 127.N.0.0/16. SIM_NICE=N runs minersim at that nice
level: its processes, four threads each, would otherwise outnumber the poller's threads on
the processors they share, which a fleet on other machines never does.
Usage: bench/poller.py BUILD_DIR   (environment: DEVICES, ROUNDS, PARTS, NOFILE, BLOCK, SIM_NICE)"""
import collections
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time

from common import (cpu_seconds, make_workdir, server_constant, start_minersim, start_rigwarden,
                    summary, write_report)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
DEVICES = int(os.environ.get("DEVICES", "10000"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
# The healthy fleet's interval: short at 10 000, so that the runs stay short; at 100 000 the
# default, which the cycle must keep.
INTERVAL = 5 if DEVICES <= 20000 else 10
# Requests of each route timed; fewer of the large texts of a large fleet.
REQUESTS = 20 if DEVICES <= 20000 else 5
EXCHANGE_BOUND_S = 10.0  # kMinerExchangeTimeout
COMMAND = "summary+estats+pools+version"  # the A1066 row's poll command
SHARD = 2500
SIM_NICE = int(os.environ.get("SIM_NICE", "0"))

# Every device in flight needs a descriptor in minersim and in the poller, which inherit this.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
NOFILE = int(os.environ.get("NOFILE", hard))
try:
    resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, max(NOFILE, hard)))
except (ValueError, OSError):
    # Raising the hard limit takes CAP_SYS_RESOURCE, which a container may withhold.
    print(f"cannot raise the descriptor limit to {NOFILE}: running under {hard}", flush=True)
    NOFILE = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
# The poller keeps this many descriptors for everything but its exchanges.
WINDOW = NOFILE - server_constant("poller/poller.cpp", "kDescriptorReserve")

work = make_workdir("rigwarden-bench-poller-")
lines, rows = [], []


# BLOCK=N puts every part's devices into 127.N.0.0/16 (for a machine whose loopback is shared
# out by /16), each part in its own 41 third octets; by default each part has a /16 of its own.
BLOCK = os.environ.get("BLOCK")
PART_BLOCKS = [10, 11, 20, 21, 22]


def addresses(block, count):
    """Without BLOCK: 250 addresses a /24, 62 500 a /16, then on into the next /16."""
    if BLOCK:
        if count > 41 * 250:
            raise RuntimeError(f"BLOCK holds at most {41 * 250} devices per part")
        base = PART_BLOCKS.index(block) * 41
        return [f"127.{BLOCK}.{base + i // 250}.{i % 250 + 2}" for i in range(count)]
    return [f"127.{block + i // 62500}.{i % 62500 // 250}.{i % 250 + 2}" for i in range(count)]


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


def curl_ms(port, target):
    """Milliseconds for one whole response as curl, a client in C, receives it."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}",
                          f"http://127.0.0.1:{port}{target}"], capture_output=True, text=True,
                         timeout=30).stdout
    return float(out) * 1000


def snapshot_head(port):
    """The time, pollSeconds and lastSuccess of the latest snapshot, from the first bytes of
    /api/devices only: reading the whole list ten times a second would load the machine
    during a cycle."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    # Up to the member after lastSuccess; pollSeconds and lastSuccess are null until the first
    # cycle has ended: a search for a number there read the whole list, and a text grown piece
    # by piece costs the square of its length (minutes at 10 000 devices, while the watched
    # fleet's clients held the interpreter too).
    head = bytearray()
    while b'"config"' not in head:
        data = s.recv(4096)
        if not data:
            break
        head += data
    s.close()

    def member(name):
        found = re.search(b'"' + name + rb'":([0-9.e+-]+)', head)
        return float(found.group(1)) if found else 0.0
    return member(b"time"), member(b"pollSeconds"), member(b"lastSuccess"), member(b"interval")


def cycles(port, count, timeout, after=0.0):
    """The end (lastSuccess) and pollSeconds of the next count cycles that end after the time
    given. A snapshot is published several times a cycle while replies arrive: only one
    whose lastSuccess is new ends a cycle."""
    seen = []
    deadline = time.time() + timeout
    while len(seen) < count and time.time() < deadline:
        _, seconds, ended, _ = snapshot_head(port)
        # A snapshot before the first cycle ended has no pollSeconds: no cycle to count.
        if ended > after and seconds:
            seen.append((ended, seconds))
            after = ended
        time.sleep(0.05)
    if len(seen) < count:
        raise RuntimeError(f"only {len(seen)} of {count} cycles within {timeout} s")
    return seen


def last_reply(port, name):
    """The lastReply of the device named, from the head of /api/devices up to that device."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head, key = b"", f'"name":"{name}"'.encode()
    pattern = re.compile(re.escape(key) + rb'.*?"lastReply":([0-9.e+-]+|null)')
    found = None
    while found is None:
        data = s.recv(65536)
        if not data:
            break
        head += data
        found = pattern.search(head)
    s.close()
    return float(found.group(1)) if found and found.group(1) != b"null" else 0.0


def reply_spacing(port, name, count, timeout):
    """Seconds between the next count+1 readable replies of one device."""
    seen, deadline = [], time.time() + timeout
    while len(seen) < count + 1 and time.time() < deadline:
        at = last_reply(port, name)
        if at and (not seen or at > seen[-1]):
            seen.append(at)
        time.sleep(0.1)
    if len(seen) < count + 1:
        raise RuntimeError(f"only {len(seen)} replies of {name} within {timeout} s")
    return [b - a for a, b in zip(seen, seen[1:])]


def poller_pid(rw):
    """The pid of rigwarden's poller, the child named rigwarden-poll."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)
                if "(rigwarden-poll" in fields[0] and int(fields[1].split()[1]) == rw.pid:
                    return int(entry)
            except (OSError, IndexError, ValueError):
                continue
    return None


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def gzip_get(port, target):
    """The compressed body's size and the milliseconds of its transfer, as curl sees them."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Accept-Encoding: gzip",
                          "-w", "%{size_download} %{time_total}",
                          f"http://127.0.0.1:{port}{target}"], capture_output=True, text=True,
                         timeout=30).stdout.split()
    return int(out[0]), float(out[1]) * 1000


def unreachable(port):
    """The "unreachable" count of the latest snapshot."""
    body = get(port, "/api/devices")[1]
    found = re.search(rb'"counts":\{[^}]*"unreachable":([0-9]+)', body)
    return int(found.group(1)) if found else -1


def record(key, values, unit, fmt):
    med, lo, hi = summary(values)
    lines.append(f"BENCH {key}={med:.4f} min={lo:.4f} max={hi:.4f} unit={unit}")
    return med, f"{fmt.format(med)} ({fmt.format(lo)} to {fmt.format(hi)})"


def anchor(devices):
    """The seconds of one cycle of the anchor, the processor seconds it took and its peak
    resident size in bytes, as it reads its own."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([os.path.join(build, "bench", "anchor_poller"), "1", COMMAND,
                          str(WINDOW)],
                         input="\n".join(devices), capture_output=True, text=True,
                         timeout=600).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    rounds = [line for line in out.splitlines() if line.startswith("seconds=")]
    peak = [int(line.split("=")[1]) * 1024 for line in out.splitlines()
            if line.startswith("peak_kb=")]
    return ([float(line.split()[0].split("=")[1]) for line in rounds], cpu,
            peak[0] if peak else 0)


def start_fleet(pairs, record=None):
    """minersim in shards: each of its processes holds a listening socket per device and one
    more per connection, and the descriptor limit is per process."""
    sims = []
    for i in range(0, len(pairs), SHARD):
        options = ["--record", record] if record else []
        sims.append(start_minersim(os.path.join(build, "minersim"), options + pairs[i:i + SHARD],
                                   SIM_NICE))
    return sims


def stop(processes):
    for p in processes:
        os.killpg(p.pid, 9)
        p.wait()


def watch(port, halt):
    """Ten dashboards and two scrapers, each asking again as soon as it has its answer."""
    def client(target):
        while not halt.is_set():
            if not get(port, target)[1]:
                raise RuntimeError(f"empty {target}")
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


def lines_in(path):
    """How many lines a file has (minersim's record: one per exchange it served)."""
    count = 0
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            count += chunk.count(b"\n")
    return count


def healthy_fleet():
    devices = addresses(10, DEVICES)
    # Every exchange served is recorded, so that the poller's processor time is divided by
    # the exchanges it made: a cycle longer than the interval asks fewer devices per interval.
    record_path = os.path.join(work, "record-healthy")
    sims = start_fleet([a + ":4028" for a in devices], record_path)
    write_config(devices, INTERVAL)
    rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    # Side by side under the same load: after each cycle, while the poller waits for the next,
    # one round of the anchor. The first of each is left out (both start cold).
    poll_seconds, anchor_seconds, at = [], [], 0.0
    anchor_cpu, anchor_peak, false_unreachable = [], [], []
    poller = poller_pid(rw)
    cpu_at, served_at = None, 0
    for _ in range(ROUNDS + 1):
        at, seconds = cycles(port, 1, 60, at)[0]
        if cpu_at is None:  # after the first (cold) snapshot
            cpu_at, served_at = cpu_seconds(poller), lines_in(record_path)
            sims_at = sum(cpu_seconds(p.pid) for p in sims)
        false_unreachable.append(unreachable(port))
        poll_seconds.append(seconds)
        cycle, cpu, peak = anchor(devices)
        anchor_seconds += cycle
        anchor_cpu.append(cpu / DEVICES * 1e6)
        anchor_peak.append(peak / DEVICES)
    # A snapshot is published as replies arrive, several times a cycle: the poller's time,
    # snapshots and all, is divided by the exchanges it made meanwhile (those served less the
    # anchor's rounds, one exchange per device each).
    poll_cpu_s = cpu_seconds(poller) - cpu_at
    served = lines_in(record_path) - served_at
    exchanges = served - (ROUNDS + 1) * DEVICES
    # The simulated devices' share of the machine, the poller's and the anchor's exchanges
    # alike: what it leaves of the processors decides both cycles at a large fleet.
    sims_us = (sum(cpu_seconds(p.pid) for p in sims) - sims_at) / max(served, 1) * 1e6
    lines.append(f"BENCH minersim.cpu_per_exchange.us={sims_us:.0f} unit=us")
    poll_cpu = [poll_cpu_s / max(exchanges, 1) * 1e6]
    lines.append(f"BENCH poller.exchanges_measured={exchanges} unit=")
    poll_seconds, anchor_seconds = poll_seconds[1:], anchor_seconds[1:]
    anchor_cpu = anchor_cpu[1:]
    peak = peak_kb(poller) * 1024 / DEVICES
    # The routes alone, one request after the other, beside a script file of the same size
    # through the same server: what sending that many bytes costs by itself.
    sizes = {t: len(get(port, t)[1]) for t in ("/api/devices", "/metrics")}
    for target, size in sizes.items():
        with open(os.path.join(work, f"same{target.replace('/', '-')}.js"), "wb") as f:
            f.write(b"x" * size)
    route, same, zipped = {}, {}, {}
    for target in sizes:
        route[target] = [curl_ms(port, target) for _ in range(REQUESTS)]
        same[target] = [curl_ms(port, f"/same{target.replace('/', '-')}.js")
                        for _ in range(REQUESTS)]
        zipped[target] = [gzip_get(port, target) for _ in range(REQUESTS)]
    stop([rw] + sims)

    _, a = record("anchor.cycle.s", anchor_seconds, "s", "{:.3f}")
    _, c = record("poller.cycle.s", poll_seconds, "s", "{:.3f}")
    ratio, r = record("ratio.poller_vs_anchor",
                      [p / a for p, a in zip(poll_seconds, anchor_seconds)], "x", "{:.2f}")
    rows.append(f"| one cycle, {DEVICES} healthy | {c} s | anchor {a} s | {r} (goal <= 1.5) |")
    goals = [("cycle <= 1.5 x the anchor", ratio <= 1.5)]
    _, pc = record("poller.cpu_per_device_per_cycle.us", poll_cpu, "us", "{:.0f}")
    _, ac = record("anchor.cpu_per_device_per_cycle.us", anchor_cpu, "us", "{:.0f}")
    cpu_ratio, cr = record("ratio.cpu_poller_vs_anchor",
                           [poll_cpu[0] / a for a in anchor_cpu], "x", "{:.2f}")
    rows.append(f"| processor time per device per cycle (snapshot included) | {pc} us | "
                f"anchor {ac} us | {cr} (goal <= 1.2) |")
    rows.append(f"| minersim's processor time per exchange served | {sims_us:.0f} us | | |")
    goals.append(("processor time per device <= 1.2 x the anchor", cpu_ratio <= 1.2))
    lines.append(f"BENCH poller.peak_bytes_per_device={peak:.0f} unit=B")
    # The anchor holds nothing but its connections and one reply buffer each: the floor of
    # what polling this fleet costs in memory.
    _, ap = record("anchor.peak_bytes_per_device", anchor_peak, "B", "{:.0f}")
    rows.append(f"| poller's peak resident size per device | {peak:.0f} B | anchor {ap} B | "
                f"goal <= 2048 B |")
    goals.append(("peak memory <= 2 KB per device", peak <= 2048))
    worst = max(false_unreachable)
    lines.append(f"BENCH poller.false_unreachable={worst} unit=devices")
    rows.append(f"| healthy devices read unreachable, worst cycle | {worst} | | goal 0 |")
    goals.append(("no healthy device unreachable", worst == 0))
    for target, values in zipped.items():
        key = f"route{target.replace('/', '.')}.gzip"
        gz_size = values[0][0]
        smaller = sizes[target] / max(gz_size, 1)
        lines.append(f"BENCH {key}.times_smaller={smaller:.2f} unit=x")
        _, t = record(f"{key}.ms", [ms for _, ms in values], "ms", "{:.1f}")
        rows.append(f"| {target} gzip at {DEVICES} devices, {gz_size / 1e6:.2f} MB | {t} ms | "
                    f"{smaller:.1f}x smaller | goal >= 8x |")
        goals.append((f"{target} gzip >= 8x smaller", smaller >= 8))
    for target, values in route.items():
        key = f"route{target.replace('/', '.')}"
        med, t = record(f"{key}.ms", values, "ms", "{:.1f}")
        _, f = record(f"{key}.same_size_file.ms", same[target], "ms", "{:.1f}")
        rows.append(f"| {target} at {DEVICES} devices, {sizes[target] / 1e6:.1f} MB | {t} ms | "
                    f"a file of that size {f} ms | goal <= 100 ms |")
        goals.append((f"{target} <= 100 ms at {DEVICES} devices", med <= 100))
    return goals


def watched_fleet():
    devices = addresses(11, DEVICES)
    record_path = os.path.join(work, "record")
    sims = start_fleet([a + ":4028" for a in devices], record_path)
    write_config(devices, 5)
    rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    halt = threading.Event()
    threads = watch(port, halt)
    cycles(port, ROUNDS, 60 + ROUNDS * 10)
    halt.set()
    for t in threads:
        t.join()
    # Counted while no cycle is under way: the cycle that reads a long interval is followed by
    # a minute without one (on a busy machine a cycle takes most of the 5 s, and a count read
    # as the next one began found some devices asked once more).
    write_config(devices, 60)
    # Counted once a cycle that read the long interval has ended: the cycle under way when the
    # file was written, if any, read the short one (a quick cycle leaves none under way).
    after = snapshot_head(port)[2]
    for _ in range(3):
        after = cycles(port, 1, 60, after)[0][0]
        if snapshot_head(port)[3] == 60:
            break
    counts = connections_per_device(record_path)
    done = len(counts) and round(sum(counts.values()) / len(counts))
    per_cycle = [counts.get(f"{a}:4028", 0) / max(done, 1) for a in devices]
    stop([rw] + sims)

    goals = []
    _, k = record("connections.per_device_per_cycle", per_cycle, "", "{:.2f}")
    rows.append(f"| connections per device per cycle, 10 dashboards + 2 scrapers, {done} cycles "
                f"| {k} | | goal exactly 1 |")
    goals.append(("exactly one connection per device per cycle",
                  min(per_cycle) == max(per_cycle) == 1))
    return goals


def fleet_with_dead_devices():
    tenth = DEVICES // 20
    dead, hung = addresses(20, tenth), addresses(21, tenth)
    healthy = addresses(22, DEVICES - 2 * tenth)
    # minersim's blackhole devices never complete a handshake: each connect waits out its bound.
    sims = start_fleet([a + ":4028=blackhole" for a in dead] + [a + ":4028=hang" for a in hung] +
                       [a + ":4028" for a in healthy])
    # Dead, hung and healthy devices mixed, as a real fleet would have them.
    mixed = [x for trio in zip(dead, hung, healthy) for x in trio] + healthy[tenth:]
    write_config(mixed, 12)
    rw, port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    poll_seconds = [seconds for _, seconds in cycles(port, 2, 60)]
    # The same fleet at the default interval, which the hung devices' bound equals: a healthy
    # device's replies come once per interval, whatever the hung ones wait for. The first
    # healthy device in name order is read from the head of the list.
    write_config(mixed, 10)
    # The first two replies may still be a cycle of 12 s apart: the cycle under way read the
    # old file.
    spacing = reply_spacing(port, "rig00002", ROUNDS + 2, 60 + ROUNDS * 25)[2:]
    lines.append("spacings " + " ".join(f"{x:.2f}" for x in spacing))
    stop([rw] + sims)
    _, t = record("poller.cycle_5pc_dead_5pc_hung.s", poll_seconds, "s", "{:.2f}")
    ratio, r = record("ratio.cycle_vs_exchange_bound",
                      [s / EXCHANGE_BOUND_S for s in poll_seconds], "x", "{:.2f}")
    rows.append(f"| one cycle, {DEVICES} with 5 % never connecting and 5 % hung | {t} s | "
                f"bound 10 s | {r} (goal <= 1.2) |")
    _, k = record("poller.healthy_reply_spacing_5pc_hung.s", spacing, "s", "{:.2f}")
    kept, kr = record("ratio.healthy_reply_spacing_vs_interval", [x / 10 for x in spacing], "x",
                      "{:.2f}")
    rows.append(f"| a healthy device's replies, {DEVICES} with 5 % dead and 5 % hung, interval "
                f"10 s | every {k} s | interval 10 s | {kr} (goal <= 1.1) |")
    return [("cycle <= 1.2 x the 10 s bound with 5 % dead and 5 % hung", ratio <= 1.2),
            ("interval kept with 5 % hung: replies every <= 1.1 x 10 s", max(spacing) <= 11)]


rows.append("| poller | rigwarden | beside | ratio or goal |")
rows.append("|---|---|---|---|")
# PARTS=healthy,watched,dead runs only those parts (all by default; the healthy fleet alone
# at more than 20 000 devices).
parts = os.environ.get("PARTS", "healthy,watched,dead" if DEVICES <= 20000 else "healthy")
parts = parts.split(",")
lines.append(f"BENCH devices={DEVICES} descriptor_limit={NOFILE} unit=")
rows.append(f"| {DEVICES} devices, descriptor limit {NOFILE}, minersim at nice {SIM_NICE} | "
            f"load average {os.getloadavg()[0]:.1f} at the start | | |")
goals = []
for name, part in (("healthy", healthy_fleet), ("watched", watched_fleet),
                   ("dead", fleet_with_dead_devices)):
    if name in parts:
        goals += part()
write_report(build, "bench-poller.md", rows, lines)
for name, met in goals:
    print(f"GOAL {'PASS' if met else 'FAIL'} {name}")
