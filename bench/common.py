"""Shared pieces of the benchmark and soak scripts: servers started on loopback, wrk runs and
/proc readings. Every process started here is stopped when the script ends."""
import atexit
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The page as the server's own header writes it, so a change there cannot leave the benches
# checking a stale copy.
PAGE = re.search(rb'kDashboardPage =\s*"((?:[^"\\]|\\.)*)"',
                 open(os.path.join(TOP, "server/http/response.h"), "rb").read()).group(1).replace(b'\\"', b'"')
_procs = []


def server_constant(header, name):
    """The number a constexpr of the server's headers holds, so the benches follow the code."""
    text = open(os.path.join(TOP, "server", header)).read()
    return int(re.search(name + r"\s*(?:\{|=)\s*(\d+)", text).group(1))


def stop_all():
    # Each process leads a group of its own, so that its children (nginx's worker, the
    # minimal server's children) go with it.
    for p in _procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        p.wait()


atexit.register(stop_all)
signal.signal(signal.SIGTERM, lambda *a: exit(1))


def start(cmd, cwd=None, stdout=subprocess.DEVNULL):
    p = subprocess.Popen(cmd, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    _procs.append(p)
    return p


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, host="127.0.0.1", timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def start_rigwarden(binary, cwd, console="pipe"):
    """rigwarden on a free port in cwd; returns the process and the port. Its console goes
    where deployment sends it: "pipe", a pipe read by another process, as the journal reads
    it under systemd; "file", console.log in cwd; "null", /dev/null."""
    port = free_port()
    if console == "pipe":
        reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  start_new_session=True)
        _procs.append(reader)
        out = reader.stdin
    elif console == "file":
        out = open(os.path.join(cwd, "console.log"), "wb")
    else:
        out = subprocess.DEVNULL
    p = start([binary, "-p", str(port)], cwd=cwd, stdout=out)
    wait_port(port)
    return p, port


def write_asics(folder, addresses, names=None, interval=None):
    """asics.json in folder: polling on, one "A1066" device per address (rig0000, ...), and
    the poller's interval in seconds when given."""
    names = names or [f"rig{i:04d}" for i in range(len(addresses))]
    members = ",".join(f'"{n}":{{"type":"A1066","address":"{a}"}}' for n, a in zip(names, addresses))
    every = f'"interval":{interval},' if interval else ""
    with open(os.path.join(folder, "asics.json"), "w") as f:
        f.write('{"mode":"manual",' + every + '"asics":{' + members + "}}")


def start_minersim(binary, pairs, nice=0):
    """minersim serving pairs; nice lowers its priority, so that devices simulated on the
    poller's own machine take what the poller leaves, as devices elsewhere would."""
    p = subprocess.Popen([binary] + pairs, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True, preexec_fn=(lambda: os.nice(nice)) if nice else None)
    _procs.append(p)
    for line in p.stdout:
        if b"minersim: ready" in line:
            return p
    raise RuntimeError("minersim did not start")


def start_nginx(root, port, work):
    # nginx's worker drops root rights, so the folders it serves from must be world-readable.
    for folder in (work, root):
        os.chmod(folder, 0o755)
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fastcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  types {{ text/javascript js; }}
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = / {{ default_type text/html; return 200 '{PAGE.decode()}'; }}
  }}
}}
""")
    p = start(["nginx", "-c", conf, "-p", work])
    wait_port(port)
    return p


PYTHON_SERVER = r'''
import http.server, socketserver, sys
PAGE = sys.argv[2].encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200, "Ok")
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(PAGE)
    def log_message(self, *args):
        pass
class Server(socketserver.ForkingMixIn, http.server.HTTPServer):
    pass
Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
'''


def start_python(port):
    p = start(["python3", "-c", PYTHON_SERVER, str(port), PAGE.decode()])
    wait_port(port)
    return p


def _ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value = float(m.group(1))
    return value / 1000 if m.group(2) == "us" else value * 1000 if m.group(2) == "s" else value


def wrk_command(url, body_len, threads=4, conns=32, seconds=10, timeout=None):
    """wrk with keep-alive off and every body checked for its length (verify.lua)."""
    return (["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency"] +
            (["--timeout", timeout] if timeout else []) +
            ["-H", "Connection: close", "-s", os.path.join(TOP, "bench", "verify.lua"), url, "--",
             str(body_len)])


def wrk(url, body_len, threads=4, conns=32, seconds=10):
    out = subprocess.run(wrk_command(url, body_len, threads, conns, seconds), capture_output=True,
                         text=True, timeout=seconds + 60).stdout
    return parse_wrk(out)


def parse_wrk(out):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = _ms(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = _ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    v = re.search(r"VERIFY good=(\d+) bad=(\d+)", out)
    connect_errors = re.search(r"connect (\d+)", out)
    timeouts = re.search(r"timeout (\d+)", out)
    return {"rps": rps, "p50": p50, "p99": p99, "good": int(v.group(1)), "bad": int(v.group(2)),
            "connect_errors": int(connect_errors.group(1)) if connect_errors else 0,
            "timeouts": int(timeouts.group(1)) if timeouts else 0}


def summary(values):
    return statistics.median(values), min(values), max(values)


def cpu_seconds(pid):
    """User and system time of a process and its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def rollup(pid, key):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


# rigwarden's long-lived children, which live as long as it does: the connection processes
# are the others.
HELPER_NAMES = {"rigwarden-log", "rigwarden-poll"}


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def children(pid):
    """The connection processes of rigwarden pid (any process's children, for the others)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        return []
    return [k for k in kids if process_name(k) not in HELPER_NAMES]


def zombies(pid):
    count = 0
    for child in children(pid):
        try:
            stat = open(f"/proc/{child}/stat").read()
            if stat[stat.rfind(")") + 2] == "Z":
                count += 1
        except OSError:
            pass
    return count


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def body_length(port, target):
    """The length of the body that target answers with now, read once from the server itself:
    a list that grows (the device types) must not leave a bench checking a stale length."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{target} answered {head[:60]!r}")
    return len(body)


def loadclient(binary, port, target, count, concurrency, expected_file="-"):
    out = subprocess.run([binary, str(port), target, str(count), str(concurrency), expected_file],
                         capture_output=True, text=True, timeout=3600).stdout
    m = re.search(r"good=(\d+) bad=(\d+) seconds=([\d.]+)", out)
    return int(m.group(1)), int(m.group(2)), float(m.group(3))


def write_page_response(folder):
    """Writes the exact response to "/" into folder, for loadclient to compare with; returns
    its path."""
    path = os.path.join(folder, "page-response")
    with open(path, "wb") as f:
        f.write(b"HTTP/1.1 200 Ok\r\nContent-Type: text/html\r\n\r\n" + PAGE)
    return path


def make_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def write_report(build, name, rows, lines):
    """Prints the Markdown table and the BENCH lines, and writes the table to build/name."""
    table = "\n".join(rows)
    path = os.path.join(build, name)
    with open(path, "w") as f:
        f.write(table + "\n")
    print()
    print(table)
    print()
    print("\n".join(lines))
    print(f"\ntable written to {path}")


def ready(port, timeout=60):
    """Waits for a Prometheus or Alertmanager on loopback to say it is ready."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as r:
                if r.status == 200:
                    return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError(f"nothing ready on port {port}")


def query(port, promql, timeout=30):
    """The result of an instant query of the Prometheus on loopback port PORT."""
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())["data"]["result"]
