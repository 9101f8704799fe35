#!/usr/bin/env python3
"""Debian's Prometheus scraping rigwarden with the shipped job (deploy/prometheus.yml: every
15 s, 10 s timeout, the exposition in parts, a target each) and the shipped rules, at each
fleet size of SIZES minersim devices: the scrapes' durations (Prometheus's
scrape_duration_seconds of each part: the transfer, bounded by the timeout, and the ingestion
of its samples) against the job's timeout (goal: every scrape of every part up and within it),
the samples per device, and Prometheus's resident size. Side by side at each size, the same
fleet scraped whole by one target (the job as it was before the parts, WHOLE=no leaves it
out): the anchor of the parts' ratios. At the first size also the whole job with every family
("metrics": "all", what /metrics rendered before the default set): the anchor of the default
set's ratios.
The first scrape of a fleet (every series new to Prometheus; of the parts, the slowest) is
reported apart from the later ones, which are what the job does from then on.
Usage: bench/scrape.py BUILD_DIR
  (environment: SIZES, default 20000; SCRAPES per size, default 4; BLOCKS, the second octets
  of the loopback addresses the devices take, 64 000 per block, default 40,41; ANCHOR=no
  leaves the anchor's fleet out, ANCHOR_SIZE runs it at that size instead of the first (with
  the default set beside it there too); JOB_INTERVAL and JOB_TIMEOUT, in seconds, try the job
  with another scrape_interval and scrape_timeout than the shipped file's; PARTS another number
  of parts; WHOLE=no leaves out the whole job)"""
import json
import os
import re
import resource
import sys
import time
import urllib.request

from common import (query, ready, TOP, free_port, make_workdir, rss_kb, start, start_minersim,
                    start_rigwarden, summary, write_report)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SIZES = [int(x) for x in os.environ.get("SIZES", "20000").split(",")]
SCRAPES = int(os.environ.get("SCRAPES", "4"))
BLOCKS = [int(x) for x in os.environ.get("BLOCKS", "40,41").split(",")]
ANCHOR = os.environ.get("ANCHOR", "yes") != "no"  # "no": leave out the anchor's fleet
ANCHOR_SIZE = int(os.environ.get("ANCHOR_SIZE", SIZES[0]))
if ANCHOR and ANCHOR_SIZE not in SIZES:
    SIZES.insert(0, ANCHOR_SIZE)
SHARD = 5000  # devices per minersim process: each holds a listening socket per device
SHIPPED_JOB = open(os.path.join(TOP, "deploy", "prometheus.yml")).read()


def job_seconds(key):
    """The rigwarden job's own setting (the global one precedes it in the file; a comment
    that names a setting is no setting)."""
    job = SHIPPED_JOB[SHIPPED_JOB.index("job_name: rigwarden"):]
    return float(re.search(r"^ +" + key + r": (\d+)s", job, re.M).group(1))


INTERVAL_S = float(os.environ.get("JOB_INTERVAL", job_seconds("scrape_interval")))
TIMEOUT_S = float(os.environ.get("JOB_TIMEOUT", job_seconds("scrape_timeout")))
SHIPPED_PARTS = int(re.search(r'parts: \["(\d+)"\]', SHIPPED_JOB).group(1))
PARTS = int(os.environ.get("PARTS", SHIPPED_PARTS))
WHOLE = os.environ.get("WHOLE", "yes") != "no"


def job_text(parts):
    """The shipped file, its rigwarden job given INTERVAL_S and TIMEOUT_S, and parts targets
    (one: the whole /metrics, as the job was before its parts)."""
    head, job = SHIPPED_JOB.split("job_name: rigwarden")
    job = re.sub(r"^( +)scrape_interval: \d+s", rf"\g<1>scrape_interval: {INTERVAL_S:.0f}s", job,
                 count=1, flags=re.M)
    job = re.sub(r"^( +)scrape_timeout: \d+s", rf"\g<1>scrape_timeout: {TIMEOUT_S:.0f}s", job,
                 count=1, flags=re.M)
    target = '      - {targets: ["localhost:9070"], labels: {part: "0"}}\n'
    if parts == 1:
        # The job before its parts: one target, no parameter, nothing relabelled.
        job = re.sub(r"    params:\n(.*\n)*", "    static_configs:\n"
                     '      - targets: ["localhost:9070"]\n', job)
    else:
        job = job.replace(f'parts: ["{SHIPPED_PARTS}"]', f'parts: ["{parts}"]')
        job = re.sub(r'(      - \{targets: \["localhost:9070"\], labels: \{part: "\d+"\}\}\n)+',
                     "".join(target.replace('"0"', f'"{k}"') for k in range(parts)), job)
    return head + "job_name: rigwarden" + job

# Every device in flight needs a descriptor in minersim and in the poller, which inherit this;
# as root the hard limit may be raised up to nr_open.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
try:
    want = max(hard, max(SIZES) + 4096)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
except (ValueError, OSError):
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

lines, rows = [], []


def addresses(count):
    per_block = 256 * 250
    if count > per_block * len(BLOCKS):
        raise RuntimeError(f"{count} devices need more than BLOCKS={BLOCKS}")
    return [f"127.{BLOCKS[i // per_block]}.{i % per_block // 250}.{i % 250 + 2}"
            for i in range(count)]




def stop(processes):
    for p in processes:
        os.killpg(p.pid, 9)
        p.wait()


def transfer_s(port, times=3):
    """The transfer alone of what Prometheus asks for (/metrics, gzip), without its ingestion:
    the median of a few fetches, and the body's size."""
    took, size = [], 0
    for _ in range(times):
        request = urllib.request.Request(f"http://127.0.0.1:{port}/metrics",
                                         headers={"Accept-Encoding": "gzip"})
        start_at = time.monotonic()
        with urllib.request.urlopen(request, timeout=120) as r:
            size = len(r.read())
        took.append(time.monotonic() - start_at)
    return summary(took)[0], size


def one_fleet(devices, metrics, parts):
    """The scrapes of one Prometheus of the shipped job at one fleet: per scrape its duration
    and whether it was in time, the samples it took, and Prometheus's resident size."""
    work = make_workdir("rigwarden-bench-scrape-")
    fleet = addresses(devices)
    sims = [start_minersim(os.path.join(build, "minersim"), [a + ":4028" for a in fleet[i:i + SHARD]])
            for i in range(0, devices, SHARD)]
    config = {"mode": "manual", "metrics": metrics,
              "asics": {f"rig{i:06d}": {"type": "A1066", "address": a}
                        for i, a in enumerate(fleet)}}
    with open(os.path.join(work, "asics.json"), "w") as f:
        json.dump(config, f)
    rw, rw_port = start_rigwarden(os.path.join(build, "rigwarden"), work, console="null")
    # The first whole cycle before the first scrape: a scrape of pending devices is small.
    deadline = time.time() + 120
    while True:
        with urllib.request.urlopen(f"http://127.0.0.1:{rw_port}/metrics", timeout=60) as r:
            if b"\nrigwarden_poll_duration_seconds " in r.read():
                break
        if time.time() > deadline:
            raise RuntimeError("rigwarden's first cycle did not end")
        time.sleep(1)
    prom_dir = os.path.join(work, "prom")
    os.makedirs(prom_dir)
    prom_port, nobody = free_port(), free_port()
    deploy = os.path.join(TOP, "deploy")
    with open(os.path.join(prom_dir, "prometheus.yml"), "w") as f:
        f.write(job_text(parts)
                .replace("localhost:9070", f"127.0.0.1:{rw_port}")
                .replace("localhost:9093", f"127.0.0.1:{nobody}"))
    with open(os.path.join(prom_dir, "rigwarden.rules.yml"), "w") as f:
        f.write(open(os.path.join(deploy, "rigwarden.rules.yml")).read())
    prom = start(["prometheus", f"--config.file={prom_dir}/prometheus.yml",
                  f"--storage.tsdb.path={prom_dir}/data",
                  f"--web.listen-address=127.0.0.1:{prom_port}"], cwd=prom_dir)
    ready(prom_port)
    # Per part, its scrapes' figures in order: (duration, up, samples).
    scrapes, seen = {}, set()
    deadline = time.time() + 120 + SCRAPES * (INTERVAL_S + 30) + devices / 500

    def by_part(result):
        return {r["metric"].get("part", "0"): r["value"][1] for r in result}

    while time.time() < deadline and (len(scrapes) < parts or
                                      min(len(v) for v in scrapes.values()) < SCRAPES):
        time.sleep(1)
        try:
            at = by_part(query(prom_port, 'timestamp(up{job="rigwarden"})'))
            took = by_part(query(prom_port, 'scrape_duration_seconds{job="rigwarden"}'))
            up = by_part(query(prom_port, 'up{job="rigwarden"}'))
            samples = by_part(query(prom_port, 'scrape_samples_scraped{job="rigwarden"}'))
        except OSError:
            continue
        for part, when in at.items():
            # One scrape's figures, each once (a query sees the latest scrape until the next).
            if (part, when) in seen or part not in took or part not in up:
                continue
            seen.add((part, when))
            scrapes.setdefault(part, []).append(
                (float(took[part]), up[part] == "1", float(samples.get(part, 0.0))))
    # The first scrape of the fleet ends with the slowest part's; the later ones are every
    # part's scrape after its first.
    durations = [max([v[0][0] for v in scrapes.values()], default=float("inf"))]
    durations += [d for v in scrapes.values() for d, _, _ in v[1:]]
    in_time = [ok for v in scrapes.values() for _, ok, _ in v]
    rounds = min((len(v) for v in scrapes.values()), default=0)
    samples = [sum(v[i][2] for v in scrapes.values()) for i in range(rounds)]
    if len(scrapes) < parts:
        in_time.append(False)  # a part never scraped
    transfer, gzip_bytes = transfer_s(rw_port)
    rss = rss_kb(prom.pid) * 1024
    with open(f"/proc/{prom.pid}/status") as f:
        peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
    stop([prom, rw] + sims)
    # A fleet whose scrapes never end in Prometheus is a figure too: no scrape in time.
    if not in_time or not samples:
        in_time, samples = in_time or [False], samples or [0.0]
    return durations, in_time, [s / devices for s in samples], rss, peak, transfer, gzip_bytes


rows.append(f"| Prometheus, job every {INTERVAL_S:.0f} s | first scrape (slowest part) | later scrapes, "
            f"median (range) | of the {TIMEOUT_S:.0f} s timeout | in time | transfer alone (gzip) | "
            "samples per device | Prometheus RSS (peak) | load average |")
rows.append("|---|---|---|---|---|---|---|---|---|")
goals = []
anchor = None
for size in SIZES:
    runs = [(f"default, {PARTS} parts", "default", PARTS)]
    if WHOLE:
        runs.append(("default, whole", "default", 1))
    if size == ANCHOR_SIZE and ANCHOR:
        runs.append(("all, whole", "all", 1))
    whole = None
    for label, metrics, parts in runs:
        load = os.getloadavg()[0]
        durations, in_time, per_device, rss, peak, transfer, gzip_bytes = one_fleet(
            size, metrics, parts)
        key = f"scrape.{size}.{metrics}.{'whole' if parts == 1 else f'parts{parts}'}"
        first, later = durations[0], durations[1:] or durations
        med, lo, hi = summary(later)
        spd = summary(per_device)[0]
        load = f"{load:.0f} to {os.getloadavg()[0]:.0f}"
        lines.append(f"BENCH {key}.first_s={first:.3f} unit=s")
        lines.append(f"BENCH {key}.duration_s={med:.3f} min={lo:.3f} max={hi:.3f} unit=s")
        lines.append(f"BENCH {key}.of_timeout={med / TIMEOUT_S:.3f} max={hi / TIMEOUT_S:.3f} unit=x")
        lines.append(f"BENCH {key}.in_time={sum(in_time)}/{len(in_time)}")
        lines.append(f"BENCH {key}.transfer_s={transfer:.3f} gzip_mb={gzip_bytes / 1e6:.1f}")
        lines.append(f"BENCH {key}.samples_per_device={spd:.1f}")
        lines.append(f"BENCH {key}.prometheus_rss_mb={rss / 1e6:.0f} peak={peak / 1e6:.0f}")
        rows.append(f"| {size} devices, {label} | {first:.2f} s | {med:.2f} s ({lo:.2f} to {hi:.2f}) | "
                    f"{med / TIMEOUT_S:.2f} (max {hi / TIMEOUT_S:.2f}) | "
                    f"{sum(in_time)} of {len(in_time)} | "
                    f"{transfer:.2f} s ({gzip_bytes / 1e6:.1f} MB) | {spd:.1f} | "
                    f"{rss / 1e6:.0f} MB ({peak / 1e6:.0f} MB) | {load} |")
        print(rows[-1], flush=True)
        if parts == PARTS and metrics == "default":
            goals.append((f"every scrape of {size} devices within the job's timeout",
                          all(in_time) and max(durations) < TIMEOUT_S))
            ours = (first, med, hi, peak)
        elif metrics == "default":
            whole = (first, med, hi, peak)
            lines.append(f"BENCH ratio.scrape.{size}.parts_vs_whole.first={whole[0] / ours[0]:.2f}"
                         f" later={whole[1] / ours[1]:.2f} slowest={whole[2] / ours[2]:.2f}"
                         f" peak_rss={whole[3] / ours[3]:.2f}")
            rows.append(f"| whole against {PARTS} parts at {size} | {whole[0] / ours[0]:.2f}x | "
                        f"{whole[1] / ours[1]:.2f}x (slowest {whole[2] / ours[2]:.2f}x) | | | | | "
                        f"{whole[3] / ours[3]:.2f}x | |")
            if size == ANCHOR_SIZE:
                anchor = (med, spd, peak)
        elif anchor:
            lines.append(f"BENCH ratio.scrape.{size}.default_vs_all.duration={anchor[0] / med:.2f}"
                         f" samples={anchor[1] / spd:.2f} peak_rss={anchor[2] / peak:.2f}")
            rows.append(f"| default against all at {size}, whole | | {anchor[0] / med:.2f}x | | | | "
                        f"{anchor[1] / spd:.2f}x | {anchor[2] / peak:.2f}x | |")
load = os.getloadavg()
lines.append(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
write_report(build, "bench-scrape.md", rows, lines)
for name, met in goals:
    print(f"GOAL {'PASS' if met else 'FAIL'} {name}")
