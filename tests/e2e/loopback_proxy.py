"""An HTTP proxy on loopback in front of one server: it passes bytes both ways
unchanged and keeps the request lines it saw. A client talking to a proxy names
the whole URL in each request line, and the mock server takes that form."""

import re
import socket
import threading

# At the end of a line: a body sent without a final line break runs into the
# next request's line on the same connection.
REQUEST_LINE = re.compile(rb"(GET|POST|PUT|DELETE|HEAD|OPTIONS|PATCH|CONNECT) (\S+) HTTP/1\.[01]\r?$")


class LoopbackProxy:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._lines = []
        self._sockets = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def request_lines(self):
        """(method, target) of every request that came through, in order."""
        with self._lock:
            return list(self._lines)

    def clear(self):
        with self._lock:
            self._lines.clear()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            with self._lock:
                if self._closed:
                    client.close()
                    upstream.close()
                    return
                self._sockets += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, source, target, from_client):
        pending = b""
        try:
            while data := source.recv(65536):
                if from_client:
                    pending = self._note_lines(pending + data)
                target.sendall(data)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _note_lines(self, text):
        *lines, rest = text.split(b"\n")
        for line in lines:
            match = REQUEST_LINE.search(line)
            if match:
                with self._lock:
                    self._lines.append((match.group(1).decode(), match.group(2).decode()))
        return rest

    def close(self):
        with self._lock:
            self._closed = True
            sockets = list(self._sockets)
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        for each in sockets:
            try:
                each.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            each.close()
