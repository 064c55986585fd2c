#!/usr/bin/python3
"""Loopback peers that each make a request fail in one known way.

Run as `failure_peers.py DIR`: makes a test authority and certificates in DIR
with the openssl command, listens on 127.0.0.1, prints one JSON line naming
the authority's file and each peer's port, and serves until killed.

  self_signed  TLS with a self-signed certificate for 127.0.0.1
  expired      TLS with an expired certificate from the test authority
  other_host   TLS with a certificate from the test authority for other.example
  valid        TLS with a good certificate from the test authority; answers 200
  tls_alert    answers the TLS hello with a "protocol version" alert
  reset        reads the request head, then resets the connection
  refused      a bound port nobody listens on
  proxy_407    a proxy that answers CONNECT with 407
  proxy_403    a proxy that answers CONNECT with 403
"""

import datetime
import json
import socket
import ssl
import struct
import subprocess
import sys
import threading

# TLS record: alert, TLS 1.2, length 2, fatal, protocol_version.
PROTOCOL_VERSION_ALERT = bytes.fromhex("15030300020246")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


# `openssl ca` is the one way, on OpenSSL 3.0 and 3.5 alike, to sign a certificate whose validity
# ended before today: `x509 -days -1` is refused from 3.5 on.
CA_CONFIG = """\
[ca]
default_ca = test_ca
[test_ca]
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = copy
[any_name]
commonName = supplied
"""


def sign(folder, name, dates):
    openssl("ca", "-batch", "-notext", "-config", f"{folder}/ca.cnf",
            "-cert", f"{folder}/ca.crt", "-keyfile", f"{folder}/ca.key", *dates,
            "-extfile", f"{folder}/{name}.ext", "-in", f"{folder}/{name}.csr",
            "-out", f"{folder}/{name}.crt")


def make_certificates(folder):
    """Files by name; the expired one ended yesterday."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.crt",
            "-subj", "/CN=Kolvane test authority", "-days", "2")
    openssl("req", "-x509", *key, "-keyout", f"{folder}/self.key", "-out", f"{folder}/self.crt",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2")
    with open(f"{folder}/ca.cnf", "w", encoding="ascii") as config:
        config.write(CA_CONFIG.format(folder=folder))
    open(f"{folder}/index.txt", "w", encoding="ascii").close()
    with open(f"{folder}/serial", "w", encoding="ascii") as serial:
        serial.write("01\n")
    yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    expired = ["-startdate", (yesterday - datetime.timedelta(days=1)).strftime("%Y%m%d%H%M%SZ"),
               "-enddate", yesterday.strftime("%Y%m%d%H%M%SZ")]
    for name, host, dates in (("expired", "IP:127.0.0.1", expired),
                              ("valid", "IP:127.0.0.1", ["-days", "2"]),
                              ("other", "DNS:other.example", ["-days", "2"])):
        with open(f"{folder}/{name}.ext", "w", encoding="ascii") as ext:
            ext.write(f"subjectAltName={host}\n")
        openssl("req", *key, "-keyout", f"{folder}/{name}.key", "-out", f"{folder}/{name}.csr",
                "-subj", f"/CN={host.split(':')[1]}")
        sign(folder, name, dates)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def listen(serve_one):
    """A loopback listener whose every connection goes to serve_one."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()

    def run():
        while True:
            conn, _ = server.accept()
            try:
                serve_one(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()[1]


def tls_peer(folder, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{folder}/{name}.crt", f"{folder}/{name}.key")

    def serve(conn):
        with context.wrap_socket(conn, server_side=True) as tls:
            read_head(tls)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    return listen(serve)


def alert_peer():
    def serve(conn):
        conn.recv(65536)
        conn.sendall(PROTOCOL_VERSION_ALERT)

    return listen(serve)


def reset_peer():
    def serve(conn):
        read_head(conn)
        # Linger with a zero timeout: close sends a reset instead of a FIN.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    return listen(serve)


def proxy_peer(status_line):
    def serve(conn):
        read_head(conn)
        conn.sendall(status_line.encode() + b"\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                     b"Content-Length: 0\r\n\r\n")

    return listen(serve)


def refused_port(keep):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    keep.append(holder)  # bound, never listening: connecting is refused
    return holder.getsockname()[1]


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    kept = []
    ports = {
        "self_signed": tls_peer(folder, "self"),
        "expired": tls_peer(folder, "expired"),
        "other_host": tls_peer(folder, "other"),
        "valid": tls_peer(folder, "valid"),
        "tls_alert": alert_peer(),
        "reset": reset_peer(),
        "refused": refused_port(kept),
        "proxy_407": proxy_peer("HTTP/1.1 407 Proxy Authentication Required"),
        "proxy_403": proxy_peer("HTTP/1.1 403 Forbidden"),
    }
    print(json.dumps({"ca_file": f"{folder}/ca.crt", "ports": ports}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
