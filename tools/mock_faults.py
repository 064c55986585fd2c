"""The mock server's faults of an ordinary week, kept apart from the server
itself: streams ended in every way a network ends them, attempts answered
503 or trickled, the whole server gone for a while, relay answers that fail,
and many events pushed in one call. tools/README.md lists the control calls.

mock_server.py calls in at four points: `control` for /_mock/ calls it does
not know, `take_stream_fault` when the events stream is asked for,
`end_stream` for an ending it does not know, and `answer_fault` for paths
under /fault/.
"""

import collections
import json
import os
import select
import socket
import struct
import threading
import time
import weakref

FAULT_PREFIX = "/fault/"
# Relay faults: the failure each one makes the client see.
RELAY_FAULTS = {
    "refused": "a redirect to a port where nothing listens",
    "reset": "the connection reset before any answer",
    "timeout": "no answer at all, until the client gives up",
    "too_large": "a 17 MiB answer",
    "broken_body": "an answer that promises 1000 bytes and ends after 10",
}
STREAM_ENDINGS = ("close", "drop", "reset", "reset_mid_event")
# The longest a timeout answer holds its connection.
HOLD_LIMIT_SECONDS = 300.0


class FaultError(Exception):
    """A control call that makes no sense (answered 400)."""


def frame_event(name, data):
    """One server-sent event with one data field per line of `data`."""
    text = data if isinstance(data, str) else json.dumps(data, ensure_ascii=False,
                                                         separators=(",", ":"))
    lines = [f"event: {name}"] + [f"data: {line}" for line in text.split("\n")]
    return ("\n".join(lines) + "\n\n").encode()


def is_stored_message(event):
    data = event.get("data")
    return (event.get("event") == "new" and isinstance(data, dict) and isinstance(data.get("id"), int)
            and data["id"] > 0 and bool(data.get("message")))


class Faults:
    """What the faults keep between calls; one per server."""

    def __init__(self):
        self._lock = threading.Lock()
        self._stream_faults = collections.deque()
        self.outages = 0
        self.closed_port = _unused_port()
        # Every open client connection: a server that goes away takes its
        # kept-alive connections with it, not only its listening socket.
        self.connections = weakref.WeakSet()

    def track(self, connection):
        with self._lock:
            self.connections.add(connection)

    def cut_connections(self, keep):
        with self._lock:
            connections = [c for c in self.connections if c is not keep]
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def queue_stream_faults(self, faults):
        for fault in faults:
            _check_stream_fault(fault)
        with self._lock:
            self._stream_faults.extend(faults)

    def take_stream_fault(self):
        with self._lock:
            return self._stream_faults.popleft() if self._stream_faults else None

    def pending(self):
        with self._lock:
            return len(self._stream_faults)


def _unused_port():
    """A loopback port nothing listens on (bound and let go at once)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _check_stream_fault(fault):
    if not isinstance(fault, dict) or len(fault) != 1 or not set(fault) <= {"status", "trickle"}:
        raise FaultError('a stream fault is {"status": N} or {"trickle": {...}}')
    if "status" in fault and not (isinstance(fault["status"], int) and 400 <= fault["status"] <= 599):
        raise FaultError("status must be an error status from 400 to 599")
    if "trickle" in fault:
        trickle = fault["trickle"]
        if not isinstance(trickle, dict) or not isinstance(trickle.get("events"), list):
            raise FaultError("trickle needs a list of events")


# --------------------------------------------------------------------------
# Control calls


def control(handler, method, path, body):
    """Answers a fault control call: (status, answer), or None if `path` is not one."""
    server = handler.server
    actions = {
        ("POST", "/_mock/push-batch"): _push_batch,
        ("POST", "/_mock/end-streams"): _end_streams,
        ("POST", "/_mock/stream-faults"): _stream_faults,
        ("POST", "/_mock/outage"): _outage,
        ("GET", "/_mock/faults"): _fault_state,
    }
    action = actions.get((method, path))
    if action is None:
        return None
    try:
        if action is _outage:
            return 200, _outage(server, body, handler)
        return 200, action(server, body)
    except FaultError as error:
        return 400, {"error": str(error)}


def _push_batch(server, body):
    """Many events in one write to every open stream; full messages are stored
    first, as a server holds what it announces, and so is `store`."""
    events, store = body.get("events"), body.get("store", [])
    if not isinstance(events, list) or not isinstance(store, list):
        raise FaultError("events and store must be lists")
    for message in store + [e["data"] for e in events if is_stored_message(e)]:
        if not isinstance(message, dict) or not isinstance(message.get("id"), int):
            raise FaultError("a stored message needs an integer id")
        server.state.store_message(message, raise_max_id=True)
    payload = b"".join(frame_event(e.get("event", "new"), e.get("data")) for e in events)
    return {"streams": server.state.broadcast([("write", payload)]) if payload else 0}


def _end_streams(server, body):
    """Ends every open stream: "close" (the last chunk), "drop" (cut between
    two chunks), "reset" (a TCP reset) or "reset_mid_event" (the first half of
    `partial`'s event, then a reset)."""
    how = body.get("how")
    if how not in STREAM_ENDINGS:
        raise FaultError(f"how must be one of: {', '.join(STREAM_ENDINGS)}")
    ops = []
    if how == "reset_mid_event":
        event = frame_event("new", body.get("partial", {"id": 0, "message": "cut"}))
        ops.append(("write", event[: len(event) // 2]))
        how = "reset"
    ops.append(("end", how))
    streams = server.state.broadcast(ops)
    return {"streams": streams}


def _stream_faults(server, body):
    faults = body.get("next")
    if not isinstance(faults, list):
        raise FaultError("next must be a list of stream faults")
    server.faults.queue_stream_faults(faults)
    return {"pending": server.faults.pending()}


def _outage(server, body, handler):
    """The server goes away for `seconds`: nothing listens (connections are
    refused) and open streams are cut, all before this answers, which tells
    when (`cut`, `back`: the monotonic clock, in seconds) by the server's clock."""
    seconds = body.get("seconds")
    if not isinstance(seconds, (int, float)) or not 0 < seconds <= 600:
        raise FaultError("seconds must be a number from 0 to 600")
    server.faults.outages += 1
    server.shutdown()
    server.socket.close()
    server.state.end_streams("drop")
    server.faults.cut_connections(keep=handler.connection)
    cut = time.monotonic()
    back = cut + float(seconds)
    threading.Thread(target=_listen_again, args=(server, back), daemon=True).start()
    return {"cut": cut, "back": back}


def _listen_again(server, back):
    time.sleep(max(0.0, back - time.monotonic()))
    server.socket = socket.socket(server.address_family, server.socket_type)
    server.server_bind()
    server.server_activate()
    threading.Thread(target=server.serve_forever, args=(0.1,), daemon=True).start()


def _fault_state(server, body):
    return {"pending_stream_faults": server.faults.pending(), "outages": server.faults.outages,
            "relay_faults": sorted(RELAY_FAULTS)}


# --------------------------------------------------------------------------
# Answers


def take_stream_fault(handler):
    """Carries out the next queued stream fault on this events request; False
    when none is queued and the stream is served as usual."""
    fault = handler.server.faults.take_stream_fault()
    if fault is None:
        return False
    if "status" in fault:
        text = f"{fault['status']} fault\n".encode()
        handler._send(fault["status"], text, "text/plain; charset=utf-8",
                      [("Retry-After", "1")], close=True)
        return True
    _trickle(handler, fault["trickle"])
    return True


def _trickle(handler, trickle):
    """A slow server: the events a few bytes at a time, then a normal end."""
    size, pause = int(trickle.get("bytes", 3)), trickle.get("every_ms", 50) / 1000.0
    for event in trickle["events"]:
        if is_stored_message(event):
            handler.state.store_message(event["data"], raise_max_id=True)
    handler.close_connection = True
    try:
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        payload = frame_event("hello", {"panel": "trickle"}) + b"".join(
            frame_event(e.get("event", "new"), e.get("data")) for e in trickle["events"])
        for start in range(0, len(payload), size):
            piece = payload[start : start + size]
            handler.wfile.write(b"%x\r\n%b\r\n" % (len(piece), piece))
            handler.wfile.flush()
            time.sleep(pause)
        handler.wfile.write(b"0\r\n\r\n")
    except OSError:
        pass


def end_stream(handler, ending):
    """The endings mock_server.py does not know; True if this was one."""
    if ending != "reset":
        return False
    reset_connection(handler.connection)
    handler.close_connection = True
    return True


def reset_connection(connection):
    """Ends a connection with a TCP reset instead of a close: with a zero
    linger the kernel resets it when its last descriptor goes, which dup2
    does at once while the number stays valid for whoever still holds it."""
    try:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        null = os.open(os.devnull, os.O_RDWR)
        try:
            os.dup2(null, connection.fileno())
        finally:
            os.close(null)
    except OSError:
        pass


def answer_fault(handler, path):
    """A relay answer under /fault/<kind> that fails as the kind says."""
    kind = path[len(FAULT_PREFIX):]
    if kind not in RELAY_FAULTS:
        handler._send(404, b'{"error":"no such fault"}', "application/json")
        return
    handler.close_connection = True
    try:
        if kind == "refused":
            location = f"http://127.0.0.1:{handler.server.faults.closed_port}/refused"
            handler._send(302, b"{}", "application/json", [("Location", location)])
        elif kind == "reset":
            reset_connection(handler.connection)
        elif kind == "timeout":
            _hold_silently(handler)
        elif kind == "too_large":
            _send_large(handler)
        else:
            handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                b"Content-Length: 1000\r\n\r\n{\"partial\":")
            handler.wfile.flush()
    except OSError:
        pass


def _hold_silently(handler):
    deadline = time.monotonic() + HOLD_LIMIT_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([handler.connection], [], [], 1.0)
        if ready and handler._client_gone():
            return


def _send_large(handler):
    size = 17 * 1024 * 1024
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\n\r\n" % size)
    piece = b" " * 65536
    for _ in range(size // len(piece)):
        handler.wfile.write(piece)
