#!/usr/bin/python3
"""A scriptable stand-in for a Kolvane server, for tests and demos.

It answers the panel API under /api/panels/ (settings, register, max-id,
heartbeat, next, events), records every request it receives, and is driven
by a small control API under /_mock/ so that a test can script answers,
push bytes into open event streams, and wait on conditions instead of
sleeping.  With --demo it behaves like a lively server for people trying
the panel out.

Standard library only, so it runs anywhere the tests run.  One thread per
connection; an open event stream is held by its own handler thread, which
is the only thread that ever writes to that socket.  Everything else talks
to a stream through its queue of write operations.

Run `python3 tools/mock_server.py --help`; tools/README.md lists the control
API.
"""

import argparse
import collections
import dataclasses
import json
import select
import selectors
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import mock_faults

API_PREFIX = "/api/panels/"
CONTROL_PREFIX = "/_mock/"
HOP_PREFIX = "/hop/"

# How long a control call waits for open streams to act on what it asked.
STREAM_ACK_TIMEOUT = 5.0
# Upper bound for /_mock/wait, so a mistyped timeout cannot hang a test run.
MAX_WAIT_SECONDS = 120.0


class BadRequest(Exception):
    """A control call or request the mock cannot make sense of (answered 400)."""


# --------------------------------------------------------------------------
# Small helpers


def is_int(value):
    """JSON integers only: bool is an int subclass in Python but not here."""
    return isinstance(value, int) and not isinstance(value, bool)


def json_bytes(value):
    """Compact UTF-8 JSON, the form real servers send."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def decode_hex(text, what):
    """Hex lets tests send bytes that are not valid UTF-8."""
    if not isinstance(text, str):
        raise BadRequest(f"{what} must be a hex string")
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise BadRequest(f"{what} is not valid hex") from None


def format_event(name, data):
    """Frame one server-sent event; each data line gets its own field."""
    lines = []
    if name:
        lines.append(f"event: {name}")
    if data is not None:
        lines.extend(f"data: {line}" if line else "data:" for line in data.split("\n"))
    return ("\n".join(lines) + "\n\n").encode()


def split_bytes(payload, sizes):
    """Cut payload at the given sizes; whatever is left becomes the last piece."""
    pieces, start = [], 0
    for size in sizes:
        pieces.append(payload[start : start + size])
        start += size
    pieces.append(payload[start:])
    return [piece for piece in pieces if piece]


def write_ops(pieces, delay):
    """Stream operations writing each piece, with a pause between them."""
    ops = []
    for index, piece in enumerate(pieces):
        if index and delay > 0:
            ops.append(("sleep", delay))
        ops.append(("write", piece))
    return ops


def guess_content_type(body):
    """Route bodies are usually JSON or an HTML error page; say which."""
    if not body:
        return None
    try:
        json.loads(body.decode("utf-8"))
        return "application/json"
    except (UnicodeDecodeError, ValueError):
        return "text/html; charset=utf-8"


def reason_phrase(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


def millis_now():
    return int(time.time() * 1000)


# --------------------------------------------------------------------------
# Configuration: parsed and checked when it is set, so a typo in a test
# fails at the control call instead of as a puzzling answer later.


@dataclasses.dataclass(frozen=True)
class Route:
    """A canned answer for one exact path, whatever the method."""

    status: int = 200
    body: bytes = b""
    headers: tuple = ()
    redirect: str = None
    delay: float = 0.0


@dataclasses.dataclass(frozen=True)
class EventsScript:
    """How the events endpoint behaves instead of simply holding the stream."""

    status: int = 200
    chunks: tuple = ()
    chunk_delay: float = 0.0
    then: str = "hold"
    content_type: object = "text/event-stream"  # None: the answer names no type


def default_settings():
    return {"timezone": "UTC", "format": "iso", "levels": {}}


@dataclasses.dataclass(frozen=True)
class ServerConfig:
    """Replaced as a whole on every change, so readers never see half an update."""

    settings: object = dataclasses.field(default_factory=default_settings)
    max_id: int = 0
    register: object = dataclasses.field(default_factory=lambda: {"ok": True})
    require_token: str = None
    hello: object = True
    routes: dict = dataclasses.field(default_factory=dict)
    events: EventsScript = None
    hop_limit: int = 20
    hostile: "Hostile" = None


def check_keys(obj, allowed, what):
    if not isinstance(obj, dict):
        raise BadRequest(f"{what} must be an object")
    unknown = sorted(set(obj) - set(allowed))
    if unknown:
        raise BadRequest(f"unknown {what} key(s): {', '.join(unknown)}")


def parse_delay(obj, key, what):
    value = obj.get(key, 0)
    if not is_int(value) or value < 0:
        raise BadRequest(f"{what}.{key} must be a non-negative integer")
    return value / 1000.0


def parse_route(path, obj):
    """Turn a route object from /_mock/config into a Route."""
    what = f"route {path}"
    check_keys(obj, {"status", "body", "body_hex", "headers", "redirect", "delay_ms"}, what)
    if "body" in obj and "body_hex" in obj:
        raise BadRequest(f"{what}: give body or body_hex, not both")
    if "body_hex" in obj:
        body = decode_hex(obj["body_hex"], f"{what}.body_hex")
    else:
        body = obj.get("body", "")
        if not isinstance(body, str):
            raise BadRequest(f"{what}.body must be a string")
        body = body.encode()
    redirect = obj.get("redirect")
    if redirect is not None and not isinstance(redirect, str):
        raise BadRequest(f"{what}.redirect must be a string")
    status = obj.get("status", 302 if redirect is not None else 200)
    if not is_int(status) or not 200 <= status <= 599:
        raise BadRequest(f"{what}.status must be an integer from 200 to 599")
    return Route(status, body, parse_headers(obj.get("headers", {}), what), redirect,
                 parse_delay(obj, "delay_ms", what))


def parse_headers(obj, what):
    if not isinstance(obj, dict) or not all(isinstance(v, str) for v in obj.values()):
        raise BadRequest(f"{what}.headers must be an object of strings")
    framing = {"content-length", "transfer-encoding"} & {k.lower() for k in obj}
    if framing:
        raise BadRequest(f"{what}.headers: {', '.join(sorted(framing))} is set by the server")
    return tuple(obj.items())


def parse_events(obj):
    """Turn the events override from /_mock/config into an EventsScript."""
    check_keys(obj, {"status", "chunks", "chunk_delay_ms", "then", "content_type"}, "events")
    status = obj.get("status", 200)
    if not is_int(status) or not 200 <= status <= 599:
        raise BadRequest("events.status must be an integer from 200 to 599")
    chunks = obj.get("chunks", [])
    if not isinstance(chunks, list):
        raise BadRequest("events.chunks must be a list")
    then = obj.get("then", "hold")
    if then not in ("hold", "close", "drop"):
        raise BadRequest('events.then must be "hold", "close" or "drop"')
    content_type = obj.get("content_type", "text/event-stream")
    if content_type is not None and not isinstance(content_type, str):
        raise BadRequest("events.content_type must be a string or null")
    return EventsScript(status, tuple(parse_chunk(c) for c in chunks),
                        parse_delay(obj, "chunk_delay_ms", "events"), then, content_type)


def parse_chunk(chunk):
    if isinstance(chunk, str):
        return chunk.encode()
    if isinstance(chunk, dict) and set(chunk) == {"hex"}:
        return decode_hex(chunk["hex"], "events chunk")
    raise BadRequest('an events chunk is a string or {"hex": "..."}')


# Ways to misbehave.  Each holds its connection until the client leaves or the
# hostile setting changes, so setting it back to null is how a test makes the
# server behave again.
HOSTILE_MODES = {
    "flood": "events: `rate` small \"new\" events a second for `seconds`, then hold",
    "trickle": "one byte a second for ever, never a line end",
    "endless_headers": "header lines for ever, never the blank line",
    "huge_header": "one header line of `size` bytes",
    "never_finish": "a head promising more body than ever comes",
    "redirect_loop": "302 to the same path, for ever",
    "hello_close": "events: hello, then the stream ends at once",
    "wrong_type": "API answers labelled text/html, the stream labelled application/json",
    "truncated_json": "JSON cut off in the middle, in answers and in event data",
    "deep_json": "JSON nested `depth` levels deep, in answers and in event data",
}


@dataclasses.dataclass(frozen=True)
class Hostile:
    mode: str
    on: str = "all"  # "api", "events" or "all"
    rate: int = 10000
    seconds: float = 10.0
    size: int = 8 * 1024 * 1024
    depth: int = 100000

    def applies(self, path):
        is_events = path.startswith(API_PREFIX) and path.endswith("/events")
        if not path.startswith("/api/"):
            return False
        return self.on == "all" or (self.on == "events") == is_events


def parse_hostile(obj):
    if obj is None:
        return None
    check_keys(obj, {f.name for f in dataclasses.fields(Hostile)}, "hostile")
    mode = obj.get("mode")
    if mode not in HOSTILE_MODES:
        raise BadRequest(f"hostile.mode must be one of: {', '.join(HOSTILE_MODES)}")
    if obj.get("on", "all") not in ("api", "events", "all"):
        raise BadRequest('hostile.on must be "api", "events" or "all"')
    for key in ("rate", "size", "depth"):
        if key in obj and not (is_int(obj[key]) and obj[key] > 0):
            raise BadRequest(f"hostile.{key} must be a positive integer")
    if "seconds" in obj and not (isinstance(obj["seconds"], (int, float)) and obj["seconds"] > 0):
        raise BadRequest("hostile.seconds must be a positive number")
    return Hostile(**obj)


# Plain members: what each accepts, and how to say so when it does not.
CONFIG_CHECKS = {
    "settings": (lambda value: True, "any JSON value"),
    "register": (lambda value: True, "any JSON value"),
    "max_id": (is_int, "an integer"),
    "hop_limit": (lambda value: is_int(value) and value >= 0, "a non-negative integer"),
    "require_token": (lambda value: value is None or isinstance(value, str), "a string or null"),
    "hello": (lambda value: isinstance(value, (bool, str)), "a boolean or the hello data text"),
}


def merged_config(current, changes):
    """Validate a /_mock/config body and return the config it leads to."""
    check_keys(changes, {f.name for f in dataclasses.fields(ServerConfig)}, "config")
    updates = {}
    for key, value in changes.items():
        if key == "events":
            updates[key] = None if value is None else parse_events(value)
        elif key == "hostile":
            updates[key] = parse_hostile(value)
        elif key == "routes":
            updates[key] = merged_routes(current.routes, value)
        else:
            accepts, expected = CONFIG_CHECKS[key]
            if not accepts(value):
                raise BadRequest(f"{key} must be {expected}")
            updates[key] = value
    return dataclasses.replace(current, **updates)


def merged_routes(current, changes):
    """Routes merge per path; null removes one, and routes: null clears all."""
    if changes is None:
        return {}
    if not isinstance(changes, dict):
        raise BadRequest("routes must be an object keyed by path")
    routes = dict(current)
    for path, obj in changes.items():
        if obj is None:
            routes.pop(path, None)
        else:
            routes[path] = parse_route(path, obj)
    return routes


# --------------------------------------------------------------------------
# Event streams


class EventStream:
    """The queue between control calls and the thread holding one stream.

    Operations are ("write", bytes), ("sleep", seconds), ("mark", Event) and
    ("end", "close" | "drop").  A mark is set once everything before it has
    been written, which lets a push answer only after its bytes went out.
    """

    def __init__(self, panel_id):
        self.panel_id = panel_id
        self._lock = threading.Lock()
        self._ops = collections.deque()
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_writer.setblocking(False)
        self.interrupted = threading.Event()
        self.finished = threading.Event()

    @property
    def wake_socket(self):
        return self._wake_reader

    def post(self, ops, replace=False):
        """Queue ops; returns an Event set when they have been carried out."""
        done = threading.Event()
        with self._lock:
            if self.finished.is_set():
                done.set()
                return done
            if replace:
                self._release_marks()
                self.interrupted.set()
            self._ops.extend(ops)
            self._ops.append(("mark", done))
        try:
            self._wake_writer.send(b"x")
        except (BlockingIOError, OSError):
            pass  # a wake-up is already pending or the stream is gone
        return done

    def pop(self):
        with self._lock:
            return self._ops.popleft() if self._ops else None

    def drain_wakeups(self):
        try:
            self._wake_reader.recv(4096)
        except OSError:
            pass

    def finish(self):
        """Mark the stream ended so nobody waits on operations that will never run."""
        with self._lock:
            self.finished.set()
            self._release_marks()
        self._wake_reader.close()
        self._wake_writer.close()

    def _release_marks(self):
        while self._ops:
            kind, arg = self._ops.popleft()
            if kind == "mark":
                arg.set()


def wait_all(events, timeout):
    deadline = time.monotonic() + timeout
    for event in events:
        event.wait(max(0.0, deadline - time.monotonic()))


# --------------------------------------------------------------------------
# Shared state


class MockState:
    """Everything the handler threads share, behind one lock."""

    def __init__(self, seed=None):
        self._cond = threading.Condition(threading.RLock())
        self._seed = seed
        self._streams = set()
        self._generation = 0
        self._clear()

    def _clear(self):
        with self._cond:
            self._generation += 1
            self._streams_opened = 0
            self.config = ServerConfig()
            self._records = []
            self._messages = {}
            self._next_queue = collections.deque()
            self._next_always = None
            if self._seed:
                self._seed(self)

    # -- configuration

    def snapshot(self):
        with self._cond:
            return self.config

    def update_config(self, changes):
        with self._cond:
            self.config = merged_config(self.config, changes)

    def route_for(self, target, path):
        routes = self.snapshot().routes
        return routes.get(target) or routes.get(path)

    # -- recording

    def record(self, entry):
        with self._cond:
            self._records.append(entry)
            self._cond.notify_all()

    def records(self, path_prefix=""):
        with self._cond:
            return [r for r in self._records if r["path"].startswith(path_prefix)]

    def clear_records(self):
        with self._cond:
            self._records.clear()

    def wait_for_requests(self, path, count, timeout):
        """Block until `count` requests to `path` were recorded, or time runs out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                seen = sum(1 for r in self._records if r["path"].split("?", 1)[0] == path)
                remaining = deadline - time.monotonic()
                if seen >= count or remaining <= 0:
                    return seen
                self._cond.wait(remaining)

    # -- messages

    def store_message(self, message, raise_max_id):
        with self._cond:
            self._messages[message["id"]] = message
            if raise_max_id and message["id"] > self.config.max_id:
                self.config = dataclasses.replace(self.config, max_id=message["id"])

    def highest_message_id(self):
        with self._cond:
            return max([self.config.max_id, *self._messages])

    def queue_answers(self, answers):
        with self._cond:
            self._next_queue.extend(answers)

    def set_always(self, answer):
        with self._cond:
            self._next_always = answer

    def take_next(self, since):
        """The scripted answer if any, else the first stored message after `since`."""
        with self._cond:
            if self._next_always is not None:
                return self._next_always
            if self._next_queue:
                return self._next_queue.popleft()
            later = [i for i in self._messages if i > since]
            return self._messages[min(later)] if later else {"status": "empty"}

    # -- streams

    def generation(self):
        """Changes on every reset, so a stream that raced one can tell."""
        with self._cond:
            return self._generation

    def add_stream(self, stream, generation):
        """Register an open stream; False if a reset happened since it was requested."""
        with self._cond:
            if generation != self._generation:
                return False
            self._streams.add(stream)
            self._streams_opened += 1
            return True

    def remove_stream(self, stream):
        with self._cond:
            self._streams.discard(stream)

    def open_streams(self):
        with self._cond:
            return len(self._streams)

    def streams_opened(self):
        """Streams registered since the start or the last reset, closed ones included."""
        with self._cond:
            return self._streams_opened

    def broadcast(self, ops, replace=False, timeout=STREAM_ACK_TIMEOUT):
        """Queue ops on every open stream and wait until they were carried out."""
        with self._cond:
            streams = list(self._streams)
        wait_all([s.post(ops, replace) for s in streams], timeout)
        return len(streams)

    def end_streams(self, how, replace=False):
        count = self.broadcast([("end", how)], replace)
        with self._cond:
            streams = list(self._streams)
        wait_all([s.finished for s in streams], STREAM_ACK_TIMEOUT)
        return count

    def reset(self):
        """Back to the start state; open streams end cleanly, pending writes dropped."""
        self.end_streams("close", replace=True)
        self._clear()


def push_ops(body):
    """Build the stream operations for a /_mock/push body."""
    check_keys(body, {"event", "data", "raw", "hex", "split", "chunk_delay_ms"}, "push")
    forms = [k for k in ("raw", "hex") if k in body]
    framed = "event" in body or "data" in body
    if len(forms) + framed != 1:
        raise BadRequest('push takes one of: event/data, "raw" or "hex"')
    if framed:
        payload = format_event(body.get("event"), push_data_text(body))
    elif "raw" in body:
        if not isinstance(body["raw"], str):
            raise BadRequest("raw must be a string")
        payload = body["raw"].encode()
    else:
        payload = decode_hex(body["hex"], "hex")
    sizes = body.get("split", [])
    if not isinstance(sizes, list) or not all(is_int(n) and n > 0 for n in sizes):
        raise BadRequest("split must be a list of positive integers")
    return write_ops(split_bytes(payload, sizes), parse_delay(body, "chunk_delay_ms", "push"))


def push_data_text(body):
    """Data may be given as text or, for convenience, as any JSON value."""
    event = body.get("event")
    if event is not None and not isinstance(event, str):
        raise BadRequest("event must be a string")
    data = body.get("data")
    if data is None or isinstance(data, str):
        return data
    return json_bytes(data).decode()


def storable_message(body):
    """A pushed "new" event with a full message is one the server now holds."""
    if body.get("event") != "new":
        return None
    data = body.get("data")
    if isinstance(data, str):
        try:
            data = json.loads(data)
        except ValueError:
            return None
    if isinstance(data, dict) and is_int(data.get("id")) and data["id"] > 0 and data.get("message"):
        return data
    return None


# --------------------------------------------------------------------------
# HTTP handling


class Handler(BaseHTTPRequestHandler):
    """One connection; answers the panel API, the control API and the page."""

    protocol_version = "HTTP/1.1"
    server_version = "KolvaneMock/1.0"
    chunked = True  # the events stream's framing; bare for an HTTP/1.0 client
    # Scripted chunks must leave as separate segments, not be coalesced.
    disable_nagle_algorithm = True

    @property
    def state(self):
        return self.server.state

    def setup(self):
        super().setup()
        self.server.faults.track(self.connection)

    def log_message(self, format, *args):  # noqa: A002 (base class signature)
        if self.server.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    # -- dispatch

    def _dispatch(self):
        target = self._request_target()
        path, _, query = target.partition("?")
        try:
            body = self._read_body()
        except BadRequest as error:
            self._send_json(400, {"error": str(error)}, close=True)
            return
        if path.startswith(CONTROL_PREFIX):
            self._answer_control(path, query, body)
            return
        self.state.record(self._record(target, body))
        if path.startswith(mock_faults.FAULT_PREFIX):
            mock_faults.answer_fault(self, path)
            return
        hostile = self.state.snapshot().hostile
        route = self.state.route_for(target, path)
        if hostile and hostile.applies(path):
            HostileAnswer(self, hostile, target, path).run()
        elif route:
            self._answer_route(route)
        elif path.startswith(HOP_PREFIX):
            self._answer_hop(path)
        elif path.startswith("/api/"):
            self._answer_api(path, query)
        elif self.command in ("GET", "HEAD") and self.server.page_path:
            self._answer_page()
        else:
            self._send_json(404, {"error": "not found"})

    def _request_target(self):
        """Path with query; an absolute-form target (sent via a proxy) is cut down."""
        target = self.path
        if target.startswith(("http://", "https://")):
            parts = urllib.parse.urlsplit(target)
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        return target

    def _record(self, target, body):
        return {
            "method": self.command,
            "path": target,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "time": time.monotonic(),
        }

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked_body()
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.strip().isdigit():
            raise BadRequest("bad Content-Length")
        return self.rfile.read(int(length))

    def _read_chunked_body(self):
        pieces = []
        while True:
            size_line = self.rfile.readline(1024).split(b";", 1)[0].strip()
            try:
                size = int(size_line, 16)
            except ValueError:
                raise BadRequest("bad chunk size in request body") from None
            if size == 0:
                break
            pieces.append(self.rfile.read(size))
            self.rfile.readline(1024)
        while self.rfile.readline(65536) not in (b"\r\n", b"\n", b""):
            pass  # trailers carry nothing the mock needs
        return b"".join(pieces)

    # -- answers

    def _send(self, status, body=b"", content_type=None, headers=(), close=False):
        """Send a complete answer with Content-Length (none where HTTP forbids a body)."""
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        bodiless = status in (204, 304)
        if not bodiless:
            self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        if body and not bodiless and self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, value, headers=(), close=False):
        self._send(status, json_bytes(value), "application/json", headers, close)

    def _answer_route(self, route):
        if route.delay:
            time.sleep(route.delay)
        headers = list(route.headers)
        if route.redirect is not None:
            headers.append(("Location", route.redirect))
        has_type = any(name.lower() == "content-type" for name, _ in headers)
        content_type = None if has_type else guess_content_type(route.body)
        self._send(route.status, route.body, content_type, headers)

    def _answer_hop(self, path):
        """A redirect chain, for checking how a client limits redirects."""
        try:
            hop = int(path[len(HOP_PREFIX):])
        except ValueError:
            self._send_json(404, {"error": "hop number expected"})
            return
        if hop >= self.state.snapshot().hop_limit:
            self._send_json(200, {"hops": hop})
        else:
            self._send_json(302, {"next": hop + 1}, [("Location", f"{HOP_PREFIX}{hop + 1}")])

    def _answer_page(self):
        try:
            with open(self.server.page_path, "rb") as page:
                content = page.read()
        except OSError as error:
            self._send(500, f"cannot read page: {error}\n".encode(), "text/plain; charset=utf-8")
            return
        self._send(200, content, "text/html; charset=utf-8", [("Cache-Control", "no-store")])

    # -- the panel API

    def _answer_api(self, path, query):
        generation = self.state.generation()
        config = self.state.snapshot()
        if not self._authorized(config):
            self._send_json(401, {"error": "unauthorized"}, [("WWW-Authenticate", "Bearer")])
            return
        rest = path[len(API_PREFIX):] if path.startswith(API_PREFIX) else None
        fixed = {
            "settings": ("GET", lambda: self._send_json(200, config.settings)),
            "register": ("POST", lambda: self._send_json(200, config.register)),
            "max-id": ("GET", lambda: self._send_json(200, {"maxId": config.max_id})),
        }
        if rest in fixed:
            method, answer = fixed[rest]
            self._call_if_method(method, answer)
            return
        panel, _, action = (rest or "").rpartition("/")
        panel_id = urllib.parse.unquote(panel)
        per_panel = {
            "heartbeat": lambda: self._send_json(200, {"ok": True}),
            "next": lambda: self._answer_next(query),
            "events": lambda: self._answer_events(config, generation, panel_id),
        }
        if panel and action in per_panel:
            self._call_if_method("GET", per_panel[action])
        else:
            self._send_json(404, {"error": "not found"})

    def _authorized(self, config):
        if config.require_token is None:
            return True
        return self.headers.get("Authorization") == f"Bearer {config.require_token}"

    def _call_if_method(self, method, answer):
        if self.command == method or (method == "GET" and self.command == "HEAD"):
            answer()
        else:
            self._send_json(405, {"error": "method not allowed"}, [("Allow", method)])

    def _answer_next(self, query):
        values = urllib.parse.parse_qs(query).get("since", [])
        try:
            since = int(values[0])
        except (IndexError, ValueError):
            self._send_json(400, {"error": "since must be an integer"})
            return
        self._send_json(200, self.state.take_next(since))

    # -- the events stream

    def _answer_events(self, config, generation, panel_id):
        if mock_faults.take_stream_fault(self):
            return
        script = config.events or EventsScript()
        if not 200 <= script.status <= 299:
            self._send(script.status, f"{script.status} {reason_phrase(script.status)}\n".encode(),
                       "text/plain; charset=utf-8", close=True)
            return
        self.send_response(script.status)
        if script.content_type is not None:
            self.send_header("Content-Type", script.content_type)
        self.send_header("Cache-Control", "no-cache")
        # An HTTP/1.0 client (nginx's proxy_pass by default) cannot read chunks:
        # it gets the bare stream, which ends when the connection closes.
        self.chunked = self.request_version != "HTTP/1.0"
        if self.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        self._hold_stream(config, generation, panel_id, script)

    def _hold_stream(self, config, generation, panel_id, script):
        """Keep the stream open, writing what is queued, until told or the client leaves."""
        stream = EventStream(panel_id)
        try:
            hello = self._hello_bytes(config, panel_id)
            if hello:
                self._write_chunk(hello)
            stream.post(self._script_ops(script))
            if self.state.add_stream(stream, generation):
                ending = self._run_stream(stream)
            else:
                ending = "close"  # a reset closed every stream while this one opened
        except OSError:
            ending = "gone"
        finally:
            self.state.remove_stream(stream)
            stream.finish()
        self._end_stream(ending)

    @staticmethod
    def _hello_bytes(config, panel_id):
        if config.hello is False:
            return b""
        data = config.hello if isinstance(config.hello, str) else json_bytes({"panel": panel_id}).decode()
        return format_event("hello", data)

    @staticmethod
    def _script_ops(script):
        ops = []
        for chunk in script.chunks:
            if script.chunk_delay > 0:
                ops.append(("sleep", script.chunk_delay))
            ops.append(("write", chunk))
        if script.then != "hold":
            ops.append(("end", script.then))
        return ops

    def _run_stream(self, stream):
        """Carry out queued operations; returns how the stream should end."""
        with selectors.DefaultSelector() as selector:
            selector.register(self.connection, selectors.EVENT_READ, "client")
            selector.register(stream.wake_socket, selectors.EVENT_READ, "wake")
            while True:
                op = stream.pop()
                if op is None:
                    if not self._wait_for_work(selector, stream):
                        return "gone"
                    continue
                kind, arg = op
                if kind == "write":
                    self._write_chunk(arg)
                elif kind == "sleep":
                    stream.interrupted.wait(arg)
                elif kind == "mark":
                    arg.set()
                else:
                    return arg

    def _wait_for_work(self, selector, stream):
        """Sleep until something is queued; False once the client has hung up."""
        for key, _ in selector.select():
            if key.data == "wake":
                stream.drain_wakeups()
            elif self._client_gone():
                return False
            else:
                # The client sent bytes on a streaming connection; nothing
                # reads them, so stop watching instead of spinning on them.
                selector.unregister(self.connection)
        return True

    def _client_gone(self):
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _write_chunk(self, data):
        # An empty chunk would be the terminating one, so never write it.
        if data and not self.chunked:
            self.wfile.write(data)
        elif data:
            self.wfile.write(b"%x\r\n%b\r\n" % (len(data), data))

    def _end_stream(self, ending):
        if mock_faults.end_stream(self, ending):
            return
        try:
            if ending == "close" and not self.chunked:
                self.close_connection = True
                return
            if ending == "close":
                self.wfile.write(b"0\r\n\r\n")
                return
            self.close_connection = True
            if ending == "drop":
                # No terminating chunk: the client must see a broken body.
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            self.close_connection = True

    # -- the control API

    def _answer_control(self, path, query, body):
        action = CONTROL_ACTIONS.get((self.command, path))
        if action is None:
            try:
                fault = mock_faults.control(self, self.command, path, parse_json_object(body))
            except BadRequest as error:
                fault = 400, {"error": str(error)}
            if fault is not None:
                self._send_json(*fault)
                return
            self._send_json(404, {"error": f"no control call {self.command} {path}"})
            return
        try:
            params = {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()}
            status, answer = action(self.state, params, parse_json_object(body))
        except BadRequest as error:
            status, answer = 400, {"error": str(error)}
        self._send_json(status, answer)


class HostileAnswer:
    """One misbehaving answer, written by hand so nothing in http.server tidies it up."""

    def __init__(self, handler, hostile, target, path):
        self.handler = handler
        self.hostile = hostile
        self.target = target
        self.is_events = path.endswith("/events")
        self.state = handler.state

    def run(self):
        self.handler.close_connection = True
        try:
            getattr(self, "_" + self.hostile.mode)()
        except OSError:
            pass  # the client hung up, which is what most modes wait for

    # -- plumbing

    def _write(self, data):
        self.handler.wfile.write(data)
        self.handler.wfile.flush()

    def _head(self, content_type, length=None, status="200 OK"):
        lines = [f"HTTP/1.1 {status}", f"Content-Type: {content_type}"]
        lines.append(f"Content-Length: {length}" if length is not None
                     else "Transfer-Encoding: chunked")
        # Every hostile answer ends its connection; saying so keeps a client
        # from sending its next request into a socket about to close.
        lines.append("Connection: close")
        self._write(("\r\n".join(lines) + "\r\n\r\n").encode())

    def _chunk(self, data):
        self._write(b"%x\r\n%b\r\n" % (len(data), data))

    def _still_hostile(self):
        return self.state.snapshot().hostile == self.hostile

    def _hold(self, seconds=None):
        """Wait until the client leaves or the server is told to behave; False then."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while self._still_hostile():
            if deadline is not None and time.monotonic() >= deadline:
                return True
            ready, _, _ = select.select([self.handler.connection], [], [], 0.05)
            if ready and self.handler._client_gone():
                return False
        return False

    def _stream_head(self):
        self._head("text/event-stream")
        self._chunk(format_event("hello", json_bytes({"panel": "hostile"}).decode()))

    def _api_answer(self, body, content_type="application/json"):
        self._head(content_type, len(body))
        self._write(body)

    # -- the modes

    def _flood(self):
        if not self.is_events:
            self._api_answer(json_bytes({"maxId": 0}))
            return
        self._stream_head()
        ticks_per_second = 100
        per_tick = max(1, self.hostile.rate // ticks_per_second)
        started = time.monotonic()
        number = 0
        for tick in range(int(self.hostile.seconds * ticks_per_second)):
            batch = []
            for _ in range(per_tick):
                number += 1
                batch.append(format_event("new", json_bytes(
                    {"id": -number, "title": f"flood {number}", "level": "info", "message": "x"}
                ).decode()))
            self._chunk(b"".join(batch))
            pause = started + (tick + 1) / ticks_per_second - time.monotonic()
            if pause > 0 and not self._hold(pause):
                return
            if not self._still_hostile():
                return
        self._hold()

    def _trickle(self):
        if self.is_events:
            self._stream_head()
        else:
            self._head("application/json")
        while self._hold(1.0):
            self._chunk(b"x")

    def _endless_headers(self):
        self._write(b"HTTP/1.1 200 OK\r\n")
        number = 0
        while self._still_hostile():
            lines = b"".join(b"X-Filler-%d: %s\r\n" % (number + i, b"v" * 64) for i in range(100))
            number += 100
            self._write(lines)
            if not self._hold(0.01):
                return

    def _huge_header(self):
        self._write(b"HTTP/1.1 200 OK\r\nX-Huge: ")
        piece = b"h" * 65536
        for _ in range(self.hostile.size // len(piece)):
            self._write(piece)
        self._write(b"\r\nContent-Length: 2\r\n\r\n{}")
        self._hold()

    def _never_finish(self):
        if self.is_events:
            self._stream_head()
            self._write(b"400\r\nevent: new\ndata: {\"id\":")  # a chunk that never ends
        else:
            self._head("application/json", 1000000)
            self._write(b'{"maxId": 1')
        self._hold()

    def _redirect_loop(self):
        body = b"{}"
        self._write(b"HTTP/1.1 302 Found\r\nLocation: %b\r\nContent-Length: %d\r\n"
                    b"Connection: close\r\n\r\n%b"
                    % (self.target.encode(), len(body), body))

    def _hello_close(self):
        if not self.is_events:
            self._api_answer(json_bytes({"maxId": 0}))
            return
        self._stream_head()
        self._write(b"0\r\n\r\n")

    def _wrong_type(self):
        if self.is_events:
            self._api_answer(json_bytes({"error": "not a stream"}))
        else:
            self._api_answer(json_bytes({"maxId": 0}), "text/html; charset=utf-8")

    def _truncated_json(self):
        cut = b'{"id": 5, "title": "cut off in the midd'
        if self.is_events:
            self._stream_head()
            self._chunk(b"event: new\ndata: " + cut + b"\n\n")
            self._hold()
        else:
            self._api_answer(cut)

    def _deep_json(self):
        depth = self.hostile.depth
        deep = b"[" * depth + b"]" * depth
        if self.is_events:
            self._stream_head()
            self._chunk(b"event: new\ndata: " + deep + b"\n\n")
            self._chunk(b'event: new\ndata: {"a":' + b'{"a":' * depth + b"1" + b"}" * (depth + 1)
                        + b"\n\n")
            self._hold()
        else:
            self._api_answer(deep)


def parse_json_object(body):
    if not body.strip():
        return {}
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise BadRequest(f"body is not JSON: {error}") from None
    if not isinstance(value, dict):
        raise BadRequest("body must be a JSON object")
    return value


# --------------------------------------------------------------------------
# Control calls: (state, query parameters, JSON body) -> (status, answer)


def control_reset(state, params, body):
    state.reset()
    return 200, {"ok": True}


def control_config(state, params, body):
    state.update_config(body)
    return 200, {"ok": True}


def control_next(state, params, body):
    check_keys(body, {"answers", "always"}, "next")
    if "answers" in body:
        if not isinstance(body["answers"], list):
            raise BadRequest("answers must be a list")
        state.queue_answers(body["answers"])
    if "always" in body:
        state.set_always(body["always"])
    return 200, {"ok": True}


def control_messages(state, params, body):
    check_keys(body, {"messages"}, "messages")
    messages = body.get("messages")
    if not isinstance(messages, list):
        raise BadRequest("messages must be a list")
    for message in messages:
        if not isinstance(message, dict) or not is_int(message.get("id")) or message["id"] <= 0:
            raise BadRequest("every stored message needs a positive integer id")
    for message in messages:
        state.store_message(message, raise_max_id=False)
    return 200, {"ok": True}


def control_push(state, params, body):
    ops = push_ops(body)
    # Stored before it is sent, so a client that reacts at once finds it.
    message = storable_message(body)
    if message:
        state.store_message(message, raise_max_id=True)
    return 200, {"streams": state.broadcast(ops)}


def control_drop_streams(state, params, body):
    return 200, {"streams": state.end_streams("drop")}


def control_close_streams(state, params, body):
    return 200, {"streams": state.end_streams("close")}


def control_requests(state, params, body):
    return 200, state.records(params.get("path_prefix", ""))


def control_clear_requests(state, params, body):
    state.clear_records()
    return 200, {"ok": True}


def control_streams(state, params, body):
    return 200, {"open": state.open_streams(), "opened": state.streams_opened()}


def control_wait(state, params, body):
    path = params.get("path")
    if not path:
        raise BadRequest("path is required")
    try:
        count = int(params.get("count", "1"))
        timeout = min(int(params.get("timeout_ms", "5000")) / 1000.0, MAX_WAIT_SECONDS)
    except ValueError:
        raise BadRequest("count and timeout_ms must be integers") from None
    return 200, {"count": state.wait_for_requests(path, count, timeout)}


CONTROL_ACTIONS = {
    ("POST", "/_mock/reset"): control_reset,
    ("POST", "/_mock/config"): control_config,
    ("POST", "/_mock/next"): control_next,
    ("POST", "/_mock/messages"): control_messages,
    ("POST", "/_mock/push"): control_push,
    ("POST", "/_mock/drop-streams"): control_drop_streams,
    ("POST", "/_mock/close-streams"): control_close_streams,
    ("GET", "/_mock/requests"): control_requests,
    ("DELETE", "/_mock/requests"): control_clear_requests,
    ("GET", "/_mock/streams"): control_streams,
    ("GET", "/_mock/wait"): control_wait,
}


# --------------------------------------------------------------------------
# Demo mode: a believable operations feed for people trying the panel out.

DEMO_SETTINGS = {
    "timezone": "Europe/Berlin",
    "format": "europe",
    "levels": {"maintenance": {"color": "#8e44ad"}},
}

# kind "full": sent whole; "notice": stored, then only its id is sent;
# "summary": a grouped message the server does not store (id 0).
DEMO_SCRIPT = [
    {"kind": "full", "level": "critical", "title": "Disk space critical on db-01",
     "message": "/var/lib/postgresql is 97% full (2.1 GB left). Autovacuum has been paused.",
     "host": "db-01.prod.internal", "ip": "10.20.4.11", "ttl_ms": 20000},
    {"kind": "full", "level": "success", "title": "Nightly backup finished",
     "message": "Job backup-prod #4821 completed in 14 min 32 s; 182 GB written, checksums verified.",
     "host": "backup-02.prod.internal"},
    {"kind": "full", "level": "warning", "title": "TLS certificate expires in 7 days",
     "message": "shop.example.com: automatic renewal failed (DNS challenge timed out). Retrying hourly.",
     "host": "edge-lb-01", "ttl_ms": 5000},
    {"kind": "full", "level": "error", "title": "Repeated login failures",
     "message": "23 failed SSH logins for user root within 5 minutes; address blocked for 1 hour.",
     "source_ip": "203.0.113.45", "ip": "203.0.113.45", "host": "bastion-01"},
    {"kind": "full", "level": "info", "title": "Deploy finished",
     "message": "api-gateway v2.14.3 rolled out to 12 of 12 pods in production.", "ttl_ms": 5000},
    {"kind": "notice", "level": "warning", "title": "Memory pressure on worker-07",
     "message": "Resident memory above 92% for 10 minutes; the OOM killer may step in.",
     "host": "worker-07.prod.internal", "ip": "10.20.6.17"},
    {"kind": "summary", "level": "warning", "title": "Disk usage above 80% on 5 hosts",
     "message": "web-03, web-04, web-07, cache-01 and cache-02 crossed 80% on /var.", "group": 42},
    {"kind": "full", "level": "maintenance", "title": "Maintenance window tonight",
     "message": "Database failover test from 22:00 to 23:00; expect short read-only periods.",
     "ttl_ms": 20000},
    {"kind": "notice", "level": "critical", "title": "Payment service unreachable",
     "message": "Health check on pay-api.internal:8443 failed 3 times in a row (connection refused).",
     "ip": "10.20.7.3", "host": "pay-api.internal", "ttl_ms": 20000},
    {"kind": "full", "level": "info",
     "message": "Log rotation completed on 14 hosts; 38 GB of old logs compressed."},
    {"kind": "summary", "level": "error", "title": "HTTP 5xx rate high",
     "message": "3 services answered more than 2% 5xx responses in the last 5 minutes.",
     "group": 7, "source_ip": "198.51.100.23"},
    {"kind": "full", "title": "Weekly capacity report ready",
     "message": "The report for week 23 is available on the operations wiki."},
]

DEMO_SEED = [
    (45, {"level": "info", "title": "Panel server started",
          "message": "Collector online; 3 upstream sources connected."}),
    (20, {"level": "success", "title": "Certificate renewed",
          "message": "api.example.com renewed until next quarter.", "host": "edge-lb-02"}),
    (5, {"level": "warning", "title": "High load on web-02",
         "message": "Load average 7.8 on 4 cores for 5 minutes.", "host": "web-02", "ip": "10.20.2.12"}),
]


def demo_record(template, message_id):
    """A PanelMessage from a script entry, dated now."""
    record = {"id": message_id}
    record.update((k, v) for k, v in template.items() if k not in ("kind", "group"))
    record["created_at_ms"] = millis_now()
    if template["kind"] == "summary":
        record["notif_id"] = -(1000000 + template["group"])
    return record


def seed_demo(state):
    """The state a demo server starts (and resets) with."""
    state.config = dataclasses.replace(state.config, settings=DEMO_SETTINGS)
    for index, (minutes_ago, fields) in enumerate(DEMO_SEED, start=1):
        message = {"id": index, **fields, "created_at_ms": millis_now() - minutes_ago * 60000}
        state.store_message(message, raise_max_id=True)


def demo_push(state, template):
    """Send one demo message the way a real server would for its kind."""
    if template["kind"] == "summary":
        data = demo_record(template, 0)
    else:
        record = demo_record(template, state.highest_message_id() + 1)
        state.store_message(record, raise_max_id=True)
        data = {"id": record["id"]} if template["kind"] == "notice" else record
    payload = format_event("new", json_bytes(data).decode())
    return state.broadcast(write_ops([payload], 0))


def run_demo(state, interval, stop, log):
    """Push the next scripted message every `interval` seconds until `stop`."""
    index = 0
    while not stop.wait(interval):
        template = DEMO_SCRIPT[index % len(DEMO_SCRIPT)]
        streams = demo_push(state, template)
        if log:
            print(f"demo: pushed {template.get('title', template['message'])!r} "
                  f"to {streams} stream(s)", file=sys.stderr, flush=True)
        index += 1


# --------------------------------------------------------------------------
# Server and entry point


class MockServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, state, page_path=None, verbose=False):
        super().__init__(address, Handler)
        self.state = state
        self.faults = mock_faults.Faults()
        self.page_path = page_path
        self.verbose = verbose

    def handle_error(self, request, client_address):
        # Clients hanging up mid-answer is routine here; only real faults are shown.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Mock Kolvane server for tests and demos.")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind; 0 picks a free one")
    parser.add_argument("--page", help="serve this HTML file for GET paths outside /api/ and /_mock/")
    parser.add_argument("--demo", action="store_true", help="seed messages and push new ones regularly")
    parser.add_argument("--demo-interval", type=float, default=6.0, metavar="SECONDS",
                        help="seconds between demo messages (default 6)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)
    if args.page is not None:
        try:
            open(args.page, "rb").close()
        except OSError as error:
            parser.error(f"--page: {error}")
    if args.demo_interval <= 0:
        parser.error("--demo-interval must be positive")
    return args


def main(argv=None):
    args = parse_args(argv)
    # Signals are taken with sigwait in the main thread; block them before any
    # thread starts so that none of the others is picked to receive them.  A
    # handler is installed first because an inherited "ignore" would discard them.
    stop_signals = {signal.SIGINT, signal.SIGTERM}
    for signum in stop_signals:
        signal.signal(signum, lambda *_: None)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)

    state = MockState(seed=seed_demo if args.demo else None)
    try:
        server = MockServer((args.host, args.port), state, args.page, args.verbose or args.demo)
    except OSError as error:
        print(f"mock_server: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    threading.Thread(target=server.serve_forever, args=(0.1,), name="serve", daemon=True).start()
    stop_demo = threading.Event()
    if args.demo:
        threading.Thread(target=run_demo, args=(state, args.demo_interval, stop_demo, True),
                         name="demo", daemon=True).start()
    print(f"listening on http://{args.host}:{server.server_address[1]}", flush=True)

    signal.sigwait(stop_signals)
    stop_demo.set()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
