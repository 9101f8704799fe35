#!/usr/bin/env python3
"""Device death to notification with the shipped settings, on loopback: rigwarden polling
every 10 s (its default), Debian's Prometheus with deploy/prometheus.yml and the shipped rules,
Debian's Alertmanager with deploy/alertmanager.yml, and a webhook receiver of this script.
DEVICES minersim devices (each its own process) are stopped one after the other, 37 s apart so
that each death falls at another moment of the poll and scrape cycles; for each, the seconds
from its stop to the first notification of MiningDeviceDown naming it. Goal: at most 180 s.
A stopped minersim refuses connections at once; a device that is powered off costs the
3 s connect bound more.
Usage: bench/alerting.py BUILD_DIR   (environment: DEVICES, default 4)"""
import http.server
import json
import os
import socket
import sys
import threading
import time

from common import (query, ready, TOP, free_port, make_workdir, start, start_minersim, start_rigwarden,
                    summary, write_report)

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
DEVICES = int(os.environ.get("DEVICES", "4"))
SPACING_S = 37
GOAL_S = 180
SHIPPED_WEBHOOK = "http://127.0.0.1:9095/rigwarden-alerts"

arrivals = {}  # device -> first moment a firing MiningDeviceDown for it arrived
lock = threading.Lock()


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        now = time.monotonic()
        with lock:
            for alert in body["alerts"]:
                labels = alert["labels"]
                if alert["status"] == "firing" and labels["alertname"] == "MiningDeviceDown":
                    arrivals.setdefault(labels.get("device"), now)
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def deploy(name):
    return open(os.path.join(TOP, "deploy", name)).read()




def free_device_address(index):
    # One loopback address per device, each with port 4028 free.
    for last in range(10, 250):
        address = f"127.0.{90 + index}.{last}"
        s = socket.socket()
        try:
            s.bind((address, 4028))
            return address
        except OSError:
            pass
        finally:
            s.close()
    raise RuntimeError("no free device address")


def main():
    work = make_workdir("rigwarden-bench-alerting-")
    receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    hook = f"http://127.0.0.1:{receiver.server_address[1]}/alerts"

    addresses = [free_device_address(i) for i in range(DEVICES)]
    sims = [start_minersim(os.path.join(build, "minersim"), [a + ":4028"]) for a in addresses]
    names = [f"rig{i}" for i in range(DEVICES)]
    with open(os.path.join(work, "asics.json"), "w") as f:
        json.dump({"mode": "manual", "asics": {n: {"type": "A1066", "address": a, "site": "bench",
                                                    "rack": "r1"}
                                                for n, a in zip(names, addresses)}}, f)
    _, rw_port = start_rigwarden(os.path.join(build, "rigwarden"), work)

    am_dir, prom_dir = os.path.join(work, "am"), os.path.join(work, "prom")
    os.makedirs(am_dir)
    os.makedirs(prom_dir)
    am_port, prom_port = free_port(), free_port()
    with open(os.path.join(am_dir, "alertmanager.yml"), "w") as f:
        f.write(deploy("alertmanager.yml").replace(SHIPPED_WEBHOOK, hook))
    start(["prometheus-alertmanager", f"--config.file={am_dir}/alertmanager.yml",
           f"--storage.path={am_dir}/data", f"--web.listen-address=127.0.0.1:{am_port}",
           "--cluster.listen-address=", f"--web.external-url=http://127.0.0.1:{am_port}/"],
          cwd=am_dir)
    with open(os.path.join(prom_dir, "prometheus.yml"), "w") as f:
        f.write(deploy("prometheus.yml").replace("localhost:9070", f"127.0.0.1:{rw_port}")
                .replace("localhost:9093", f"127.0.0.1:{am_port}"))
    with open(os.path.join(prom_dir, "rigwarden.rules.yml"), "w") as f:
        f.write(deploy("rigwarden.rules.yml"))
    start(["prometheus", f"--config.file={prom_dir}/prometheus.yml",
           f"--storage.tsdb.path={prom_dir}/data", f"--web.listen-address=127.0.0.1:{prom_port}"],
          cwd=prom_dir)
    ready(am_port)
    ready(prom_port)

    # Every device answering in Prometheus, and a minute of history behind it.
    deadline = time.time() + 120
    while len(query(prom_port, "rigwarden_device_up == 1")) < DEVICES:
        if time.time() > deadline:
            raise RuntimeError("the devices never reached Prometheus")
        time.sleep(1)
    time.sleep(60)

    deaths = {}
    for name, sim in zip(names, sims):
        os.killpg(sim.pid, 9)
        sim.wait()
        deaths[name] = time.monotonic()
        print(f"stopped {name}", flush=True)
        time.sleep(SPACING_S)
    deadline = time.monotonic() + 2 * GOAL_S
    while time.monotonic() < deadline:
        with lock:
            if all(n in arrivals for n in names):
                break
        time.sleep(0.5)

    with lock:
        latencies = [arrivals[n] - deaths[n] for n in names if n in arrivals]
    missing = [n for n in names if n not in arrivals]
    lines = [f"BENCH alerting.death_to_notification.{n}.s {arrivals[n] - deaths[n]:.1f}"
             for n in names if n in arrivals]
    rows = ["| shipped settings | median | min | max | devices |", "|---|---|---|---|---|"]
    if latencies:
        median, low, high = summary(latencies)
        rows.append(f"| device death to notification | {median:.0f} s | {low:.0f} s | "
                    f"{high:.0f} s | {len(latencies)} of {DEVICES} |")
    write_report(build, "bench-alerting.md", rows, lines)
    met = not missing and max(latencies) <= GOAL_S
    print(f"GOAL {'PASS' if met else 'FAIL'} device death to notification <= {GOAL_S} s"
          + (f" (never notified: {', '.join(missing)})" if missing else ""))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
