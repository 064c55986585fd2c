#!/usr/bin/python3
"""The event stream behind each web server that is installed: nginx, Apache, Caddy, HAProxy,
lighttpd. Each runs as the current user on loopback, with every file in a private folder, in
front of tools/mock_server.py, once as a site would have it from Debian's defaults and once
with the lines README.md gives for it. A reader follows the events path as a browser does
(chunked, gzip accepted); the bench pushes messages at a steady rate and notes the time from
each push to its arrival; then, with --quiet, it leaves the stream quiet that long and says
whether the server kept it open. Prints figures; not a test.

  /usr/bin/python3 bench/proxy_stream.py [--messages 20] [--rate 1] [--quiet 180] [--only NAME]
"""

import argparse
import getpass
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import zlib

from buffering_proxy import (EVENTS_PATH, Mock, StreamReader, free_port, ms, print_rows,
                             wait_for_stream)

TOKEN = "bench"

# name -> (binary, Debian package, {setting: configuration}, command). The "README" settings
# hold the lines README.md gives; "defaults" is the same proxy as Debian ships the server.
NGINX = """
worker_processes 1;
{nginx_user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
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
        location /api/panels/ {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_set_header Authorization "Bearer {token}";
{lines}
        }}
    }}
}}
"""
NGINX_README = """\
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
            proxy_read_timeout 1h;"""

APACHE = """
ServerRoot /usr/lib/apache2
ServerName localhost
Listen 127.0.0.1:{port}
PidFile {prefix}/apache.pid
ErrorLog {prefix}/error.log
{apache_user}
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule headers_module modules/mod_headers.so
LoadModule setenvif_module modules/mod_setenvif.so
LoadModule filter_module modules/mod_filter.so
LoadModule deflate_module modules/mod_deflate.so
LoadModule proxy_module modules/mod_proxy.so
LoadModule proxy_http_module modules/mod_proxy_http.so
# Debian's apache2.conf and mods-enabled/deflate.conf.
Timeout 300
AddOutputFilterByType DEFLATE text/html text/plain text/xml text/css text/javascript application/javascript
RequestHeader set Authorization "Bearer {token}"
{lines}
"""
APACHE_DEFAULTS = 'ProxyPass "/api/panels/" "http://127.0.0.1:{upstream}/api/panels/"'
APACHE_README = """\
ProxyPass "/api/panels/" "http://127.0.0.1:{upstream}/api/panels/" timeout=3600
SetEnvIf Request_URI "/events$" no-gzip"""

CADDY = """
{{
    admin off
    auto_https off
    storage file_system {prefix}/storage
}}
http://127.0.0.1:{port} {{
{lines}
    handle /api/panels/* {{
        reverse_proxy 127.0.0.1:{upstream} {{
            header_up Authorization "Bearer {token}"
        }}
    }}
}}
"""
CADDY_DEFAULTS = "    encode gzip"
CADDY_README = """\
    @compress not path /api/panels/*/events
    encode @compress gzip"""

HAPROXY = """
global
    pidfile {prefix}/haproxy.pid
defaults
    mode http
    # Debian's haproxy.cfg.
    timeout connect 5000
    timeout client  50000
    timeout server  50000
frontend panel
    bind 127.0.0.1:{port}
{frontend}
    default_backend kolvane
backend kolvane
    http-request set-header Authorization "Bearer {token}"
{lines}
    server kolvane 127.0.0.1:{upstream}
"""
HAPROXY_DEFAULTS = ("    compression algo gzip", "")
HAPROXY_README = ("    compression algo gzip\n"
                  "    compression type text/html text/css application/javascript",
                  "    option http-no-delay\n    timeout server 1h")

LIGHTTPD = """
server.document-root = "{prefix}"
server.bind = "127.0.0.1"
server.port = {port}
server.pid-file = "{prefix}/lighttpd.pid"
server.errorlog = "{prefix}/error.log"
server.modules += ("mod_proxy", "mod_setenv")
{lines}
$HTTP["url"] =~ "^/api/panels/" {{
    proxy.server = ("" => (("host" => "127.0.0.1", "port" => {upstream})))
    setenv.set-request-header = ("Authorization" => "Bearer {token}")
}}
"""
LIGHTTPD_README = """\
server.stream-response-body = 2
server.max-write-idle = 3600"""


def nginx_command(binary, prefix, conf):
    return [binary, "-p", prefix, "-c", conf, "-e", f"{prefix}/error.log", "-g", "daemon off;"]


SERVERS = {
    "nginx": ("nginx", "nginx-light", NGINX, {"defaults": "", "README": NGINX_README},
              nginx_command),
    "apache": ("apache2", "apache2", APACHE, {"defaults": APACHE_DEFAULTS, "README": APACHE_README},
               lambda binary, prefix, conf: [binary, "-f", conf, "-DFOREGROUND"]),
    "caddy": ("caddy", "caddy", CADDY, {"defaults": CADDY_DEFAULTS, "README": CADDY_README},
              lambda binary, prefix, conf: [binary, "run", "--config", conf, "--adapter", "caddyfile"]),
    "haproxy": ("haproxy", "haproxy", HAPROXY, {"defaults": HAPROXY_DEFAULTS, "README": HAPROXY_README},
                lambda binary, prefix, conf: [binary, "-db", "-f", conf]),
    "lighttpd": ("lighttpd", "lighttpd", LIGHTTPD, {"defaults": "", "README": LIGHTTPD_README},
                 lambda binary, prefix, conf: [binary, "-D", "-f", conf]),
}


def find_binary(name):
    return shutil.which(name) or next((f"{d}/{name}" for d in ("/usr/sbin", "/usr/bin")
                                       if os.path.exists(f"{d}/{name}")), None)


class Server:
    """One web server as this user (Apache and nginx as root drop to a user of their own)."""

    def __init__(self, name, setting, upstream_port):
        binary_name, _, template, settings, command = SERVERS[name]
        self.prefix = tempfile.mkdtemp(prefix=f"kolvane-{name}-")
        os.chmod(self.prefix, 0o755)
        self.port = free_port()
        lines = settings[setting]
        frontend, lines = lines if isinstance(lines, tuple) else ("", lines)
        root = os.geteuid() == 0
        conf = os.path.join(self.prefix, "server.conf")
        with open(conf, "w", encoding="utf-8") as out:
            out.write(template.format(
                prefix=self.prefix, port=self.port, upstream=upstream_port, token=TOKEN,
                frontend=frontend, lines=lines.format(upstream=upstream_port),
                nginx_user=f"user {getpass.getuser()};" if root else "",
                apache_user="User nobody\nGroup nogroup" if root else ""))
        environment = dict(os.environ, HOME=self.prefix, XDG_DATA_HOME=self.prefix,
                           XDG_CONFIG_HOME=self.prefix)
        self.log = open(os.path.join(self.prefix, "output.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(command(find_binary(binary_name), self.prefix, conf),
                                        stdout=self.log, stderr=subprocess.STDOUT, env=environment)
        self.wait_listening(name)

    def wait_listening(self, name):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.close()
        raise RuntimeError(f"{name} did not start: " + self.output())

    def output(self):
        texts = []
        for file in ("output.log", "error.log"):
            try:
                with open(os.path.join(self.prefix, file), encoding="utf-8") as log:
                    texts.append(log.read()[-2000:])
            except OSError:
                pass
        return "\n".join(texts)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.prefix, ignore_errors=True)


class BrowserReader(StreamReader):
    """The events request as a browser sends it (gzip accepted), decoded as it comes: chunks
    taken apart, gzip inflated; notes when the server ended the stream."""

    def __init__(self, port):  # pylint: disable=super-init-not-called
        threading.Thread.__init__(self, daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.opened = time.monotonic()
        self.sock.sendall((f"GET {EVENTS_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Accept: text/event-stream\r\nAccept-Encoding: gzip, deflate\r\n"
                           "Cache-Control: no-cache\r\n\r\n").encode())
        self.headers_at = None
        self.hello_at = None
        self.arrivals = {}
        self.bytes_at = []
        self.head = b""
        self.body = b""
        self.chunked = False
        self.inflate = None
        self.closed_at = None

    def run(self):
        text = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            now = time.monotonic()
            if not data:
                self.closed_at = now
                return
            self.bytes_at.append((now, len(data)))
            text += self.decode(data, now)
            while b"\n\n" in text:
                block, text = text.split(b"\n\n", 1)
                self.note(block.decode("utf-8", "replace"), now)

    def decode(self, data, now):
        if self.headers_at is None:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return b""
            self.headers_at = now
            head, data = self.head.split(b"\r\n\r\n", 1)
            lowered = head.lower()
            self.chunked = b"transfer-encoding: chunked" in lowered
            if b"content-encoding: gzip" in lowered:
                self.inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self.body += data
        payload = self.dechunk() if self.chunked else self.take_all()
        return self.inflate.decompress(payload) if self.inflate else payload

    def take_all(self):
        payload, self.body = self.body, b""
        return payload

    def dechunk(self):
        payload = b""
        while b"\r\n" in self.body:
            size_line, rest = self.body.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0] or b"0", 16)
            if len(rest) < size + 2:
                break
            payload += rest[:size]
            self.body = rest[size + 2:]
        return payload


def push(mock, seq):
    mock.control("POST", "/_mock/push", {"event": "new", "data": {
        "id": seq + 1, "level": "info", "title": f"Message {seq}",
        "message": "Disk space on web-03 is above the warning level.", "bench_seq": seq}})


def run_case(mock, port, messages, rate, quiet):
    mock.control("POST", "/_mock/reset")
    reader = BrowserReader(port)
    reader.start()
    wait_for_stream(mock)
    pushed = {}
    start = time.monotonic()
    for seq in range(messages):
        time.sleep(max(0.0, start + seq / rate - time.monotonic()))
        pushed[seq] = time.monotonic()
        push(mock, seq)
    time.sleep(2)
    kept = None
    if quiet:
        quiet_start = time.monotonic()
        while time.monotonic() < quiet_start + quiet and reader.closed_at is None:
            time.sleep(0.5)
        if reader.closed_at is not None:
            kept = f"cut after {reader.closed_at - quiet_start:.0f} s"
        else:
            pushed[messages] = time.monotonic()
            push(mock, messages)
            time.sleep(2)
            kept = (f"open, next in {ms((reader.arrivals[messages] - pushed[messages]) * 1000)}"
                    if messages in reader.arrivals else "open, next held")
    live = dict(reader.arrivals)
    reader.close()
    latencies = sorted((live[seq] - pushed[seq]) * 1000 for seq in live if seq < messages)
    row = {
        "headers": ms((reader.headers_at - reader.opened) * 1000) if reader.headers_at else "never",
        "held": f"{messages - len(latencies)} of {messages}",
        "median": ms(statistics.median(latencies)) if latencies else "-",
        "max": ms(latencies[-1]) if latencies else "-",
    }
    if quiet:
        row[f"after {quiet:g} s quiet"] = kept
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=20, help="messages pushed per case (20)")
    parser.add_argument("--rate", type=float, default=1.0, help="messages per second (1)")
    parser.add_argument("--quiet", type=float, default=0,
                        help="then this many seconds without a message (0: skipped; 180 as README.md)")
    parser.add_argument("--only", action="append", choices=sorted(SERVERS), help="this server only")
    args = parser.parse_args()

    mock = Mock()
    rows = []
    try:
        rows.append(("straight to the server", run_case(mock, mock.port, args.messages, args.rate,
                                                        args.quiet)))
        for name in args.only or SERVERS:
            binary, package, _, settings, _ = SERVERS[name]
            if find_binary(binary) is None:
                print(f"{name}: not installed (apt-get install {package})")
                continue
            for setting in settings:
                try:
                    server = Server(name, setting, mock.port)
                except RuntimeError as error:
                    print(error)
                    continue
                try:
                    rows.append((f"{name}, {setting}",
                                 run_case(mock, server.port, args.messages, args.rate, args.quiet)))
                finally:
                    server.close()
    finally:
        mock.close()

    print(f"{args.messages} messages at {args.rate:g}/s; each time is from the push to the message's "
          "arrival at the reader; held: not there 2 s after the last push")
    print_rows(rows, 24)


if __name__ == "__main__":
    main()
