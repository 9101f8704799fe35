#!/usr/bin/env python3
"""What one exchange costs the simulated devices, beside what it costs the client: minersim
serves DEVICES Avalon devices (default 2500, one process) to the anchor poller
(bench/anchor_poller.c), ROUNDS rounds of the poller's joined command; minersim's processor
time per exchange is set beside the anchor's own, measured in the same rounds. A large fleet
runs both on one machine, so minersim's share decides how much of it is left to the poller.
Goal: minersim at most 2 x the anchor's processor time per exchange: the kernel's loopback
work of serving one (accept, receive, send, close) is about the anchor's whole exchange, and
writing the reply may cost as much again.
BLOCK=N puts the devices into 127.N.0.0/16 (12 by default).
Usage: bench/minersim.py BUILD_DIR   (environment: DEVICES, ROUNDS, BLOCK)"""
import os
import resource
import subprocess
import sys

from common import cpu_seconds, start_minersim, summary, write_report

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
DEVICES = int(os.environ.get("DEVICES", "2500"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
COMMAND = "summary+estats+pools+version"  # the A1066 row's poll command


BLOCK = int(os.environ.get("BLOCK", "12"))
devices = [f"127.{BLOCK}.{i // 250}.{i % 250 + 2}" for i in range(DEVICES)]
sim = start_minersim(os.path.join(build, "minersim"), [f"{a}:4028" for a in devices])
sim_us, anchor_us, replies = [], [], []
for _ in range(ROUNDS + 1):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    sim_before = cpu_seconds(sim.pid)
    out = subprocess.run([os.path.join(build, "bench", "anchor_poller"), "1", COMMAND],
                         input="\n".join(devices), capture_output=True, text=True,
                         timeout=600).stdout
    sim_after = cpu_seconds(sim.pid)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    got = [line for line in out.splitlines() if line.startswith("seconds=")][0]
    replies.append(int(got.split("replies=")[1].split()[0]))
    sim_us.append((sim_after - sim_before) / DEVICES * 1e6)
    anchor_us.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) /
                     DEVICES * 1e6)
os.killpg(sim.pid, 9)
sim.wait()
# The first round of each starts cold.
sim_us, anchor_us, replies = sim_us[1:], anchor_us[1:], replies[1:]

lines, rows = [], []
med, lo, hi = summary(sim_us)
lines.append(f"BENCH minersim.cpu_per_exchange.us={med:.1f} min={lo:.1f} max={hi:.1f} unit=us")
amed, alo, ahi = summary(anchor_us)
lines.append(f"BENCH anchor.cpu_per_exchange.us={amed:.1f} min={alo:.1f} max={ahi:.1f} unit=us")
ratios = [s / a for s, a in zip(sim_us, anchor_us)]
rmed, rlo, rhi = summary(ratios)
lines.append(f"BENCH ratio.minersim_vs_anchor={rmed:.2f} min={rlo:.2f} max={rhi:.2f} unit=x")
rows.append("| figure | minersim | anchor (client) | ratio (goal) |")
rows.append("|---|---|---|---|")
rows.append(f"| {DEVICES} devices, load average {os.getloadavg()[0]:.1f} at the end | | | |")
rows.append(f"| processor time per exchange, {COMMAND} | {med:.0f} us ({lo:.0f} to {hi:.0f}) | "
            f"{amed:.0f} us ({alo:.0f} to {ahi:.0f}) | {rmed:.2f} x (<= 2) |")
rows.append(f"| replies per round | {min(replies)} of {DEVICES} | | every one |")
write_report(build, "bench-minersim.md", rows, lines)
print(f"GOAL {'PASS' if rmed <= 2 and min(replies) == DEVICES else 'FAIL'} "
      "minersim <= 2 x the anchor's processor time per exchange")
