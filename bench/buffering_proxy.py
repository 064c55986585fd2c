#!/usr/bin/python3
"""What a reverse proxy that buffers does to the event stream.

Runs tools/mock_server.py, and nginx (Debian's) on loopback in front of it, once
with `proxy_buffering on` (nginx's default) and once with it off, and reads the
events stream the way the panel does: one long GET, chunked, read as it comes.
It pushes "new" events at a steady rate and notes, for each, the time from the
push to its arrival, and how long the stream shows nothing at all: the panel
says "Connected" only once the first event (the server's hello) has come.
The same run straight to the mock server is the baseline. Prints figures; not a test.

  /usr/bin/python3 bench/buffering_proxy.py [--events 200] [--rate 20]
"""

import argparse
import getpass
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
EVENTS_PATH = "/api/panels/bench/events"

NGINX_CONF = """
worker_processes 1;
{user}
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_read_timeout 1h;
            proxy_buffering {buffering};
{extra}
        }}
    }}
}}
"""


# nginx as most sites set it up (only proxy_pass: HTTP/1.0 to the server, which
# then sends the bare stream), with buffering off, and with HTTP/1.1 to the
# server, whose chunks nginx hands on as they come even while buffering.
PROXIES = [
    ("nginx defaults (buffering on)", "on", ""),
    ("nginx, proxy_buffering off", "off", ""),
    ("nginx, buffering on, HTTP/1.1", "on",
     '            proxy_http_version 1.1;\n            proxy_set_header Connection "";\n'),
]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Mock:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "mock_server.py"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.process.stdout.readline().split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1])

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class Nginx:
    """nginx as this user, on loopback, with every file under a private prefix."""

    def __init__(self, upstream_port, buffering, extra=""):
        self.prefix = tempfile.mkdtemp(prefix="kolvane-nginx-")
        self.port = free_port()
        user = f"user {getpass.getuser()};" if os.geteuid() == 0 else ""
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(user=user, prefix=self.prefix, port=self.port,
                                        upstream=upstream_port, buffering=buffering, extra=extra))
        error_log = os.path.join(self.prefix, "error.log")
        self.process = subprocess.Popen(
            [nginx_binary(), "-p", self.prefix, "-c", conf, "-e", error_log,
             "-g", f"daemon off; pid {self.prefix}/nginx.pid; error_log {error_log};"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        with open(error_log) as log:
            raise SystemExit(f"nginx did not start:\n{log.read()}")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.prefix, ignore_errors=True)


def nginx_binary():
    found = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if found is None:
        raise SystemExit("nginx is missing: apt-get install nginx-light (tools/install-deps.sh --bench)")
    return found


class StreamReader(threading.Thread):
    """One events request, read as the panel reads it; notes when each event arrives."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.opened = time.monotonic()
        self.sock.sendall((f"GET {EVENTS_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Accept: text/event-stream\r\nAuthorization: Bearer bench\r\n\r\n").encode())
        self.headers_at = None
        self.hello_at = None
        self.arrivals = {}  # sequence number -> arrival time
        self.bytes_at = []  # (time, bytes) of every read: what came in one piece

    def run(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            now = time.monotonic()
            self.bytes_at.append((now, len(data)))
            buffer += data
            if self.headers_at is None and b"\r\n\r\n" in buffer:
                self.headers_at = now
            # Chunk framing is left in place: the events are found by their text.
            while b"\n\n" in buffer:
                block, buffer = buffer.split(b"\n\n", 1)
                self.note(block.decode("utf-8", "replace"), now)

    def note(self, block, now):
        if "event: hello" in block and self.hello_at is None:
            self.hello_at = now
        for line in block.splitlines():
            if line.startswith("data: ") and '"bench_seq"' in line:
                self.arrivals.setdefault(json.loads(line[6:])["bench_seq"], now)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def run_case(mock, port, events, rate, settle):
    mock.control("POST", "/_mock/reset")
    reader = StreamReader(port)
    reader.start()
    wait_for_stream(mock)
    pushed = {}
    start = time.monotonic()
    for seq in range(events):
        due = start + seq / rate
        time.sleep(max(0.0, due - time.monotonic()))
        pushed[seq] = time.monotonic()
        mock.control("POST", "/_mock/push", {"event": "new", "data": {
            "id": seq + 1, "level": "info", "title": f"Event {seq}",
            "message": "Disk space on web-03 is above the warning level.", "bench_seq": seq}})
    time.sleep(settle)
    live = dict(reader.arrivals)
    # Ending the stream makes a buffering proxy hand over what it kept.
    mock.control("POST", "/_mock/close-streams")
    reader.join(timeout=10)
    reader.close()
    return summarise(reader, pushed, live)


def wait_for_stream(mock):
    deadline = time.monotonic() + 20
    while mock.control("GET", "/_mock/streams")["open"] < 1:
        if time.monotonic() > deadline:
            raise SystemExit("the events stream did not reach the mock server")
        time.sleep(0.02)


def summarise(reader, pushed, live):
    # Events a proxy still held when the stream ended would count the bench's own
    # wait: they are counted apart, not timed.
    latencies = sorted((live[seq] - pushed[seq]) * 1000 for seq in live)
    first_event = min([reader.hello_at] + list(reader.arrivals.values()), key=lambda t: t or float("inf"))
    silent = ((first_event or time.monotonic()) - reader.opened)
    return {
        "headers": ms((reader.headers_at - reader.opened) * 1000) if reader.headers_at else "never",
        "first event": ms(silent * 1000),
        "held until the end": f"{len(pushed) - len(live)} of {len(pushed)}",
        "median": ms(statistics.median(latencies)) if latencies else "-",
        "p90": ms(latencies[int(0.9 * (len(latencies) - 1))]) if latencies else "-",
        "max": ms(latencies[-1]) if latencies else "-",
        "reads": str(len(reader.bytes_at)),
        "largest read": f"{max((n for _, n in reader.bytes_at), default=0)} B",
    }


def ms(value):
    """Milliseconds as text; seconds once they are long."""
    return f"{value:.1f} ms" if value < 10000 else f"{value / 1000:.1f} s"


def print_rows(rows, column_width):
    """One line a case: its name, then its figures under their keys."""
    keys = list(rows[0][1])
    width = max(len(name) for name, _ in rows)
    print(" " * width + "  " + "  ".join(f"{k:>{column_width}}" for k in keys))
    for name, result in rows:
        print(f"{name:<{width}}  " + "  ".join(f"{result[k]:>{column_width}}" for k in keys))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=200, help="events pushed per case (200)")
    parser.add_argument("--rate", type=float, default=20.0, help="events per second (20)")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds to wait after the last push before the stream ends (2)")
    args = parser.parse_args()

    mock = Mock()
    rows = []
    try:
        rows.append(("straight to the server", run_case(mock, mock.port, args.events, args.rate, args.settle)))
        for name, buffering, extra in PROXIES:
            nginx = Nginx(mock.port, buffering, extra)
            try:
                result = run_case(mock, nginx.port, args.events, args.rate, args.settle)
            finally:
                nginx.close()
            rows.append((name, result))
    finally:
        mock.close()

    print(f"{args.events} events at {args.rate:g}/s; each time is from the push to the event's "
          "arrival at the reader")
    print_rows(rows, 22)


if __name__ == "__main__":
    main()
