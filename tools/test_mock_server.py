#!/usr/bin/python3
"""Tests of the mock Kolvane server, run against a real subprocess.

    python3 -m unittest tools/test_mock_server.py
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mock_server.py")
DEADLINE = 10.0


def start_server(*args):
    """Start the mock on a free port; returns (process, port)."""
    proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on http://127.0.0.1:"):
        proc.kill()
        raise RuntimeError(f"unexpected first line {line!r}: {proc.stderr.read()}")
    return proc, int(line.rsplit(":", 1)[1])


def stop_server(proc):
    """SIGTERM must end the server cleanly; returns its stderr."""
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=DEADLINE)
    return proc.returncode, err


class RawStream:
    """An events request read at the chunk level, to see exactly what was written."""

    def __init__(self, port, path="/api/panels/panel-1/events", headers=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{headers}\r\n".encode())
        self.file = self.sock.makefile("rb")
        self.status = int(self.file.readline().split()[1])
        self.headers = {}
        for line in iter(self.file.readline, b"\r\n"):
            name, _, value = line.decode().partition(":")
            self.headers[name.lower()] = value.strip()

    def chunk(self):
        """The next chunk's bytes, b"" for the terminating chunk; EOFError if cut off."""
        size_line = self.file.readline()
        if not size_line.endswith(b"\r\n"):
            raise EOFError("connection closed before the next chunk")
        data = self.file.read(int(size_line, 16) + 2)
        if len(data) != int(size_line, 16) + 2:
            raise EOFError("connection closed inside a chunk")
        return data[:-2]

    def close(self):
        self.file.close()
        self.sock.close()


class MockServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_server()

    @classmethod
    def tearDownClass(cls):
        code, err = stop_server(cls.proc)
        assert code == 0 and not err, (code, err)

    def setUp(self):
        self.control("POST", "/_mock/reset")

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body)
        status, _, answer = self.request(method, path, data)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def get_json(self, path, headers=None):
        status, _, body = self.request("GET", path, headers=headers)
        return status, json.loads(body)

    def open_stream(self, **kwargs):
        stream = RawStream(self.port, **kwargs)
        self.addCleanup(stream.close)
        return stream

    def wait_streams(self, count):
        deadline = time.monotonic() + DEADLINE
        while self.control("GET", "/_mock/streams")["open"] != count:
            self.assertLess(time.monotonic(), deadline, f"never {count} open streams")
            time.sleep(0.02)

    # ------------------------------------------------------------------

    def test_panel_api_answers_defaults_then_configured_values(self):
        cases = [
            ("GET", "/api/panels/settings", {"timezone": "UTC", "format": "iso", "levels": {}}),
            ("POST", "/api/panels/register", {"ok": True}),
            ("GET", "/api/panels/max-id", {"maxId": 0}),
            ("GET", "/api/panels/panel-1/heartbeat", {"ok": True}),
        ]
        for method, path, expected in cases:
            status, _, body = self.request(method, path, body="{}")
            self.assertEqual((status, json.loads(body)), (200, expected), path)

        settings = {"timezone": "Europe/Berlin", "levels": {"x": {"color": "#112233"}}}
        self.control("POST", "/_mock/config",
                     {"settings": settings, "max_id": 41, "register": {"id": "r"}})
        self.assertEqual(self.get_json("/api/panels/settings"), (200, settings))
        self.assertEqual(self.get_json("/api/panels/max-id"), (200, {"maxId": 41}))
        self.assertEqual(json.loads(self.request("POST", "/api/panels/register")[2]), {"id": "r"})

        status, _, body = self.request("POST", "/_mock/config", json.dumps({"max_idd": 1}))
        self.assertEqual(status, 400, "a misspelt control key must not pass silently")
        self.assertIn("max_idd", json.loads(body)["error"])

    def test_records_keep_header_order_and_raw_body(self):
        raw = (b"POST /api/panels/register?x=1 HTTP/1.1\r\n"
               b"X-Zeta: 1\r\nhost: h\r\nAuthorization: Bearer \r\nx-zeta: 2\r\n"
               b"Content-Length: 3\r\nConnection: close\r\n\r\n\xffab")
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as sock:
            sock.sendall(raw)
            self.assertIn(b"200 OK", sock.recv(4096))
        self.request("GET", "/api/panels/settings")
        self.control("GET", "/_mock/streams")  # control calls are never recorded

        records = self.control("GET", "/_mock/requests")
        self.assertEqual([r["path"] for r in records],
                         ["/api/panels/register?x=1", "/api/panels/settings"])
        first = records[0]
        self.assertEqual(first["method"], "POST")
        self.assertEqual(first["headers"], [["X-Zeta", "1"], ["host", "h"],
                                            ["Authorization", "Bearer "], ["x-zeta", "2"],
                                            ["Content-Length", "3"], ["Connection", "close"]])
        self.assertEqual(first["body"], "\ufffdab")
        self.assertLessEqual(first["time"], records[1]["time"])

        only = self.control("GET", "/_mock/requests?path_prefix=/api/panels/set")
        self.assertEqual([r["path"] for r in only], ["/api/panels/settings"])
        self.control("DELETE", "/_mock/requests")
        self.assertEqual(self.control("GET", "/_mock/requests"), [])

    def test_next_serves_queue_then_stored_messages_then_empty(self):
        self.control("POST", "/_mock/messages", {"messages": [
            {"id": 7, "message": "seven"}, {"id": 5, "message": "five"}]})
        self.control("POST", "/_mock/next", {"answers": [{"id": 99, "message": "scripted"}]})

        def next_after(since):
            return self.get_json(f"/api/panels/panel-1/next?since={since}")[1]

        self.assertEqual(next_after(0)["id"], 99, "the queue comes first")
        self.assertEqual(next_after(0)["id"], 5, "then the lowest stored id above since")
        self.assertEqual(next_after(5)["id"], 7)
        self.assertEqual(next_after(-3)["id"], 5)
        self.assertEqual(next_after(7), {"status": "empty"})

        self.control("POST", "/_mock/next", {"always": {"id": 1, "message": "again"}})
        self.assertEqual([next_after(100)["id"] for _ in range(3)], [1, 1, 1])
        self.control("POST", "/_mock/next", {"always": None})
        self.assertEqual(next_after(100), {"status": "empty"})
        self.assertEqual(self.request("GET", "/api/panels/panel-1/next")[0], 400)

    def test_scripted_stream_writes_each_chunk_separately_then_closes(self):
        self.control("POST", "/_mock/config", {"events": {
            "chunks": ["event: new\nda", {"hex": "74613a20c3"}, {"hex": "a90a0a"}],
            "chunk_delay_ms": 20, "then": "close"}})
        stream = self.open_stream(path="/api/panels/a%2Fb/events")
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.headers["content-type"], "text/event-stream")
        self.assertEqual(stream.headers["transfer-encoding"], "chunked")
        self.assertEqual(stream.chunk(), b'event: hello\ndata: {"panel":"a/b"}\n\n')
        self.assertEqual(stream.chunk(), b"event: new\nda")
        self.assertEqual(stream.chunk(), b"ta: \xc3")
        self.assertEqual(stream.chunk(), b"\xa9\n\n")
        self.assertEqual(stream.chunk(), b"", "a clean close ends with the 0 chunk")
        self.wait_streams(0)

    def test_scripted_stream_sends_the_content_type_asked_for_or_none(self):
        for content_type in ("text/html; charset=utf-8", None):
            self.control("POST", "/_mock/config", {"events": {"content_type": content_type, "then": "close"}})
            stream = self.open_stream()
            self.assertEqual(stream.status, 200)
            self.assertEqual(stream.headers.get("content-type"), content_type)
            stream.chunk()
            self.assertEqual(stream.chunk(), b"")
        with self.assertRaises(AssertionError):
            self.control("POST", "/_mock/config", {"events": {"content_type": 3}})

    def test_pushes_reach_open_streams_until_dropped_or_closed(self):
        self.control("POST", "/_mock/config", {"hello": False})
        dropped, closed = self.open_stream(), self.open_stream()
        self.wait_streams(2)

        answer = self.control("POST", "/_mock/push", {"event": "note", "data": "a\n\nb"})
        self.assertEqual(answer, {"streams": 2})
        for stream in (dropped, closed):
            self.assertEqual(stream.chunk(), b"event: note\ndata: a\ndata:\ndata: b\n\n")

        self.control("POST", "/_mock/push", {"hex": "3a6b0a0aff", "split": [1, 3]})
        self.assertEqual([dropped.chunk() for _ in range(3)], [b":", b"k\n\n", b"\xff"])

        message = {"id": 12, "level": "info", "message": "disk ok"}
        self.control("POST", "/_mock/push", {"event": "new", "data": json.dumps(message)})
        self.assertEqual(self.get_json("/api/panels/max-id")[1], {"maxId": 12})
        self.assertEqual(self.get_json("/api/panels/p/next?since=11")[1], message)

        # Closing one client is noticed without any write to it.
        closed.close()
        self.wait_streams(1)
        self.assertEqual(self.control("POST", "/_mock/drop-streams"), {"streams": 1})
        self.assertTrue(dropped.chunk().startswith(b"event: new\n"), "written before the drop")
        with self.assertRaises(EOFError, msg="a drop must not send the terminating chunk"):
            dropped.chunk()

        survivor = self.open_stream()
        self.wait_streams(1)
        self.assertEqual(self.control("POST", "/_mock/close-streams"), {"streams": 1})
        self.assertEqual(survivor.chunk(), b"")
        self.assertEqual(self.control("GET", "/_mock/streams"), {"open": 0, "opened": 3})

    def test_an_http_1_0_stream_is_bare_and_ends_by_closing(self):
        # What a reverse proxy in its default HTTP/1.0 mode asks for and must get.
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        self.addCleanup(sock.close)
        sock.sendall(b"GET /api/panels/panel-1/events HTTP/1.0\r\nHost: x\r\n\r\n")
        self.wait_streams(1)
        self.control("POST", "/_mock/push", {"event": "new", "data": {"id": 1}})
        self.control("POST", "/_mock/close-streams")
        received = b""
        while chunk := sock.recv(4096):
            received += chunk
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertNotIn(b"chunked", head.lower())
        self.assertEqual(body, b'event: hello\ndata: {"panel":"panel-1"}\n\nevent: new\ndata: {"id":1}\n\n')

    def test_reset_closes_streams_and_forgets_everything(self):
        self.control("POST", "/_mock/config", {"max_id": 3, "hello": "hi"})
        self.control("POST", "/_mock/next", {"always": {"id": 1}})
        stream = self.open_stream()
        self.assertEqual(stream.chunk(), b"event: hello\ndata: hi\n\n")
        self.wait_streams(1)
        self.control("POST", "/_mock/reset")
        self.assertEqual(stream.chunk(), b"")
        self.assertEqual(self.control("GET", "/_mock/streams"), {"open": 0, "opened": 0})
        self.assertEqual(self.control("GET", "/_mock/requests"), [])
        self.assertEqual(self.get_json("/api/panels/max-id")[1], {"maxId": 0})
        self.assertEqual(self.get_json("/api/panels/p/next?since=0")[1], {"status": "empty"})

    def test_token_and_error_status_refuse_the_stream(self):
        self.control("POST", "/_mock/config", {"require_token": "s3cret"})
        for auth in ("", "Authorization: Bearer wrong\r\n", "Authorization: s3cret\r\n"):
            self.assertEqual(self.open_stream(headers=auth).status, 401, auth)
        self.assertEqual(self.get_json("/api/panels/settings")[0], 401)
        good = {"Authorization": "Bearer s3cret"}
        self.assertEqual(self.get_json("/api/panels/settings", headers=good)[0], 200)

        self.control("POST", "/_mock/config", {"require_token": None, "events": {"status": 503}})
        stream = self.open_stream()
        self.assertEqual(stream.status, 503)
        self.assertEqual(stream.headers["connection"], "close")
        self.assertEqual(stream.file.read(), b"503 Service Unavailable\n")

    def test_routes_override_any_method_and_hops_redirect(self):
        self.control("POST", "/_mock/config", {"hop_limit": 3, "routes": {
            "/api/panels/settings": {"status": 404, "body": "<h1>Not Found</h1>"},
            "/api/panels/p/next?since=1": {"body_hex": "7b2278223a22ff227d"},
            "/api/panels/p/heartbeat": {"status": 204},
            "/api/panels/max-id": {"redirect": f"http://127.0.0.1:{self.port}/hop/0"},
        }})
        status, headers, body = self.request("POST", "/api/panels/settings?x=1")
        self.assertEqual((status, body), (404, b"<h1>Not Found</h1>"))
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(self.request("GET", "/api/panels/p/next?since=1")[2], b'{"x":"\xff"}')
        self.assertEqual(self.get_json("/api/panels/p/next?since=2")[1], {"status": "empty"})
        status, headers, body = self.request("GET", "/api/panels/p/heartbeat")
        self.assertEqual((status, body), (204, b""))
        self.assertNotIn("Content-Length", headers)

        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/panels/max-id",
                                    timeout=DEADLINE) as answer:
            self.assertEqual(json.loads(answer.read()), {"hops": 3})
        paths = [r["path"] for r in self.control("GET", "/_mock/requests")]
        self.assertEqual(paths[-5:], ["/api/panels/max-id", "/hop/0", "/hop/1", "/hop/2", "/hop/3"])

        self.control("POST", "/_mock/config", {"routes": {"/api/panels/settings": None}})
        self.assertEqual(self.get_json("/api/panels/settings")[0], 200)

    def test_wait_returns_once_enough_requests_arrived(self):
        path = "/api/panels/panel-1/heartbeat"
        result = {}
        waiter = threading.Thread(target=lambda: result.update(self.control(
            "GET", f"/_mock/wait?path={path}&count=2&timeout_ms=8000")))
        waiter.start()
        self.request("GET", path)
        self.request("GET", path + "?ignored=1")
        waiter.join(DEADLINE)
        self.assertEqual(result, {"count": 2})

        started = time.monotonic()
        self.assertEqual(self.control("GET", f"/_mock/wait?path={path}&count=5&timeout_ms=100"),
                         {"count": 2})
        self.assertLess(time.monotonic() - started, 5)

    # -- hostile modes

    def hostile(self, **setting):
        self.control("POST", "/_mock/config", {"hostile": setting})

    def raw(self, path):
        """A connection speaking HTTP by hand, since the modes break HTTP."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        self.addCleanup(sock.close)
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        return sock

    def read_until(self, sock, needle, limit=1 << 20):
        seen = b""
        while needle not in seen and len(seen) < limit:
            piece = sock.recv(65536)
            if not piece:
                break
            seen += piece
        return seen

    def test_hostile_modes_misbehave_until_told_to_stop(self):
        api, events = "/api/panels/max-id", "/api/panels/panel-1/events"
        cases = [
            ({"mode": "redirect_loop"}, api, b"Location: /api/panels/max-id\r\n"),
            ({"mode": "wrong_type"}, api, b"Content-Type: text/html"),
            ({"mode": "wrong_type"}, events, b"Content-Type: application/json"),
            ({"mode": "truncated_json"}, api, b'"cut off in the midd'),
            ({"mode": "deep_json", "depth": 5}, api, b"[[[[[]]]]]"),
            ({"mode": "deep_json", "depth": 5}, events, b"data: [[[[[]]]]]\n\n"),
            ({"mode": "huge_header", "size": 1 << 17}, api, b"h" * 65536),
            ({"mode": "endless_headers"}, api, b"X-Filler-500: "),
            ({"mode": "never_finish"}, api, b"Content-Length: 1000000"),
            ({"mode": "hello_close"}, events, b"event: hello\n"),
            ({"mode": "flood", "rate": 200, "seconds": 0.1}, events, b'"title":"flood 20"'),
        ]
        for setting, path, expected in cases:
            with self.subTest(**setting, path=path):
                self.hostile(**setting)
                sock = self.raw(path)
                self.assertIn(expected, self.read_until(sock, expected))
                self.control("POST", "/_mock/config", {"hostile": None})
                sock.close()

    def test_a_held_hostile_answer_ends_when_the_server_behaves_again(self):
        self.hostile(mode="trickle", on="events")
        sock = self.raw("/api/panels/panel-1/events")
        first = self.read_until(sock, b"\r\nx\r\n")
        self.assertNotIn(b"\n\n" + b"x" * 2, first)
        self.assertEqual(self.get_json("/api/panels/max-id"), (200, {"maxId": 0}),
                         "on=events leaves the API alone")
        self.control("POST", "/_mock/config", {"hostile": None})
        sock.settimeout(DEADLINE)
        self.read_until(sock, b"never")  # returns at end of file
        self.assertEqual(sock.recv(1), b"")
        status, _ = self.get_json("/api/panels/max-id")
        self.assertEqual(status, 200)

    def test_hostile_settings_are_checked(self):
        for setting in ({"mode": "nope"}, {"mode": "flood", "rate": 0}, {"mode": "trickle", "on": "x"},
                        {"mode": "flood", "extra": 1}):
            status, _, body = self.request("POST", "/_mock/config", json.dumps({"hostile": setting}))
            self.assertEqual(status, 400, setting)

    # -- the week's faults (mock_faults.py)

    def test_batch_push_then_each_way_a_stream_ends(self):
        events = [{"event": "new", "data": {"id": n, "message": f"m{n}"}} for n in (1, 2)]
        for how, last in (("close", b""), ("drop", EOFError), ("reset", ConnectionResetError),
                          ("reset_mid_event", ConnectionResetError)):
            with self.subTest(how=how):
                stream = self.open_stream()
                self.assertIn(b"event: hello", stream.chunk())
                self.wait_streams(1)
                self.assertEqual(self.control("POST", "/_mock/push-batch",
                                              {"events": events})["streams"], 1)
                self.assertEqual(stream.chunk().count(b"event: new"), 2)
                body = {"how": how, "partial": {"id": 9, "message": "cut in the middle"}}
                self.assertEqual(self.control("POST", "/_mock/end-streams", body)["streams"], 1)
                if how == "reset_mid_event":
                    half = stream.chunk()
                    self.assertTrue(half.startswith(b"event: new\ndata: {"), half)
                    self.assertNotIn(b"middle", half)
                if last == b"":
                    self.assertEqual(stream.chunk(), b"")
                else:
                    with self.assertRaises((EOFError, ConnectionResetError)) as caught:
                        stream.chunk()
                    self.assertIsInstance(caught.exception, last)
                stream.close()
                self.wait_streams(0)
        # Full messages pushed are stored: a catch-up finds them.
        self.assertEqual(self.get_json("/api/panels/p/next?since=1")[1]["id"], 2)

    def test_queued_stream_faults_answer_one_attempt_each(self):
        trickled = {"event": "new", "data": {"id": 5, "message": "slow"}}
        self.control("POST", "/_mock/stream-faults", {"next": [
            {"status": 503}, {"trickle": {"events": [trickled], "bytes": 7, "every_ms": 1}}]})
        status, headers, _ = self.request("GET", "/api/panels/p/events")
        self.assertEqual((status, headers.get("Retry-After")), (503, "1"))
        stream = self.open_stream()
        pieces = []
        while (piece := stream.chunk()) != b"":
            pieces.append(piece)
        self.assertTrue(all(len(piece) <= 7 for piece in pieces))
        self.assertIn(b'data: {"id":5,"message":"slow"}', b"".join(pieces))
        # The queue is empty: the next attempt is an ordinary stream.
        self.assertIn(b"event: hello", self.open_stream().chunk())
        status, _, body = self.request("POST", "/_mock/stream-faults", json.dumps({"next": [{}]}))
        self.assertEqual(status, 400, body)

    def test_relay_faults_fail_as_named(self):
        refused = self.request("GET", "/fault/refused")
        self.assertEqual(refused[0], 302)
        port = int(refused[1]["Location"].split(":")[2].split("/")[0])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()
        with self.assertRaises(ConnectionResetError):
            self.request("GET", "/fault/reset")
        with self.assertRaises(http.client.IncompleteRead):
            self.request("GET", "/fault/broken_body")
        status, headers, body = self.request("GET", "/fault/too_large")
        self.assertEqual(len(body), int(headers["Content-Length"]))
        self.assertGreater(len(body), 16 * 1024 * 1024)
        with self.assertRaises(socket.timeout):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=0.5)
            self.addCleanup(conn.close)
            conn.request("GET", "/fault/timeout")
            conn.getresponse()
        self.assertEqual(self.request("GET", "/fault/nothing")[0], 404)


class StandaloneServerTest(unittest.TestCase):
    def test_an_outage_refuses_then_listens_again_on_the_same_port(self):
        proc, port = start_server()
        self.addCleanup(lambda: proc.poll() is None and stop_server(proc))
        stream = RawStream(port)
        self.addCleanup(stream.close)
        stream.chunk()
        # A kept-alive connection goes with the server too.
        kept = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
        self.addCleanup(kept.close)
        kept.request("GET", "/api/panels/max-id")
        kept.getresponse().read()
        post = urllib.request.Request(f"http://127.0.0.1:{port}/_mock/outage", method="POST",
                                      data=b'{"seconds": 1.5}')
        with urllib.request.urlopen(post, timeout=DEADLINE) as answer:
            times = json.load(answer)
        self.assertAlmostEqual(times["back"] - times["cut"], 1.5)
        with self.assertRaises(EOFError):
            stream.chunk()
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            kept.request("GET", "/api/panels/max-id")
            kept.getresponse().read()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/_mock/faults",
                                            timeout=DEADLINE) as answer:
                    self.assertEqual(json.load(answer)["outages"], 1)
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the server did not come back")
                time.sleep(0.1)
        self.assertEqual(stop_server(proc), (0, ""))

    def test_page_and_demo_mode(self):
        with tempfile.NamedTemporaryFile("w", suffix=".html", delete=False) as page:
            page.write("<p>one</p>")
        self.addCleanup(os.unlink, page.name)
        proc, port = start_server("--page", page.name, "--demo", "--demo-interval", "0.2")
        try:
            base = f"http://127.0.0.1:{port}"
            with urllib.request.urlopen(base + "/") as answer:
                self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(answer.read(), b"<p>one</p>")
            with open(page.name, "w") as rewritten:
                rewritten.write("<p>two</p>")
            with urllib.request.urlopen(base + "/any/where?q=1") as answer:
                self.assertEqual(answer.read(), b"<p>two</p>", "the page is read on each request")

            with urllib.request.urlopen(base + "/api/panels/settings") as answer:
                settings = json.loads(answer.read())
            self.assertEqual(settings["timezone"], "Europe/Berlin")
            self.assertIn("maintenance", settings["levels"])

            stream = RawStream(port)
            self.assertTrue(stream.chunk().startswith(b"event: hello\n"))
            event = stream.chunk().decode()
            stream.close()
            self.assertTrue(event.startswith("event: new\ndata: {"), event)
            self.assertGreater(json.loads(event.split("data: ", 1)[1])["created_at_ms"], 0)
        finally:
            code, err = stop_server(proc)
        self.assertEqual(code, 0)
        self.assertNotIn("Traceback", err)


if __name__ == "__main__":
    unittest.main()
