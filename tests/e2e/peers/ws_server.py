"""A real websocket server for the end-to-end tests: Python's `websockets` library (Debian
python3-websockets 10.4, its legacy asyncio server), standing in for the NUV server the way
third-party servers behave: keepalive pings on a timer (a pong missed within the time-out closes
the connection with 1011), /qlws answering a registration with "registered", and the one plain
HTTP call the agent makes before it connects, GET /ai/auth (answered through the library's
`process_request` hook, on the same port).

It runs in a thread of the test process on a free loopback port; every method is safe from the
test's thread. Connections are recorded in order: the agent's messages, whether the server closed
it for a missed pong, and the close code the agent sent (None when it ended without a close frame).
"""
import asyncio
import http
import json
import ssl
import threading
import time

import websockets
from websockets.extensions.permessage_deflate import PerMessageDeflate
from websockets.legacy.server import WebSocketServerProtocol

from conftest import free_port

REGISTERED = {"registered": True, "flags": {"ENABLE_NUV_CLOUD_SUT": False}}


class Connection:
    def __init__(self, socket):
        self.socket = socket
        self.messages = []      # the agent's text messages, registration included
        self.ended = False
        self.close_code = None  # what the agent sent in its close frame
        self.close_reason = None

    def replies(self):
        """The agent's messages but its registration, as JSON."""
        decoded = [json.loads(text) for text in self.messages]
        return [m for m in decoded if not (isinstance(m, dict) and m.get("register") is True)]


class _ForcedDeflate(WebSocketServerProtocol):
    """Answers every upgrade with permessage-deflate and compresses its frames, offered or not
    (what a misconfigured server or a middlebox that rewrites the answer does)."""

    @staticmethod
    def process_extensions(headers, available_extensions):
        return "permessage-deflate", [PerMessageDeflate(False, False, 15, 15)]


class RealWsServer:
    """`token` is the bearer token /ai/auth accepts. `tls` is (certificate, key) for wss/https;
    `websocket_tls` another (certificate, key) served to every TLS connection after the agent's
    token check has been answered (so that the check passes and the websocket meets that one).
    `forced_deflate` answers the upgrade with an extension the agent never offered."""

    def __init__(self, token, ping_interval=0.5, ping_timeout=1.0, tls=None, websocket_tls=None,
                 forced_deflate=False):
        self.port = free_port()
        self.token = token
        self.connections = []
        self.auth_checks = 0
        self._changed = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._ssl = self._tls_context(tls, websocket_tls)
        self._options = dict(ping_interval=ping_interval, ping_timeout=ping_timeout,
                             max_size=None, max_queue=None, close_timeout=5,
                             process_request=self._process_request, ssl=self._ssl)
        if forced_deflate:
            self._options["create_protocol"] = _ForcedDeflate
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        if not started.wait(10):
            raise RuntimeError("the websocket server did not start")

    def _tls_context(self, tls, websocket_tls):
        if not tls:
            return None
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*tls)
        if websocket_tls:
            later = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            later.load_cert_chain(*websocket_tls)

            def choose(connection, server_name, _context):
                if self.auth_checks:
                    connection.context = later
            context.sni_callback = choose
        return context

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        server = self._loop.run_until_complete(
            websockets.serve(self._serve, "127.0.0.1", self.port, **self._options))
        self._server = server
        started.set()
        self._loop.run_forever()
        server.close()
        self._loop.run_until_complete(server.wait_closed())
        self._loop.close()

    async def _process_request(self, path, headers):
        if path == "/qlws":
            return None
        if path == "/ai/auth":
            with self._changed:
                self.auth_checks += 1
            json_type = [("Content-Type", "application/json")]
            if headers.get("Authorization") == f"Bearer {self.token}":
                return http.HTTPStatus.OK, json_type, b'{"detail": "ok"}'
            return http.HTTPStatus.UNAUTHORIZED, json_type, b'{"detail": "Invalid token"}'
        return http.HTTPStatus.NOT_FOUND, [], b""

    async def _serve(self, socket):
        connection = Connection(socket)
        self._note(lambda: self.connections.append(connection))
        try:
            async for message in socket:
                if isinstance(message, bytes):
                    message = message.decode("latin-1")
                self._note(lambda: connection.messages.append(message))
                if '"register":true' in message[:40]:
                    await socket.send(json.dumps(REGISTERED))
        except websockets.ConnectionClosed:
            pass
        finally:
            await socket.wait_closed()

            def end():
                connection.ended = True
                connection.close_code = socket.close_code
                connection.close_reason = socket.close_reason
            self._note(end)

    def _note(self, change):
        with self._changed:
            change()
            self._changed.notify_all()

    # ---- the test's side -------------------------------------------------------------------

    def _call(self, coroutine, timeout=120):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def wait(self, predicate, timeout=20, what="the condition"):
        """Waits until `predicate(self)` holds; AssertionError after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the websocket server never saw {what}")
                self._changed.wait(left)

    def registered(self, count=1, timeout=20):
        """The `count`-th connection, once the agent has registered on it."""
        self.wait(lambda s: len(s.connections) >= count and s.connections[count - 1].messages,
                  timeout, f"registration {count}")
        return self.connections[count - 1]

    def send(self, connection, message):
        """Sends a message (a dict as JSON, or text) on `connection`; TimeoutError when the agent
        has not taken it within 20 s."""
        text = message if isinstance(message, str) else json.dumps(message)
        self._call(connection.socket.send(text), timeout=20)

    def send_large(self, connection, chunk, count):
        """One text message of `count` times `chunk`: one frame when `count` is 1, else one
        fragment for each (never held whole). The agent may end the connection meanwhile."""
        async def large():
            await connection.socket.send(chunk if count == 1 else (chunk for _ in range(count)))
        try:
            self._call(large())
        except websockets.ConnectionClosed:
            pass

    def pongs(self, connection, count, timeout=2.0):
        """Pings `count` times, one after another; True when each got its pong within `timeout`
        seconds (the ping's own write included: a peer that stops reading holds it up)."""
        async def ping():
            waiter = await connection.socket.ping()
            await waiter
        try:
            for _ in range(count):
                self._call(asyncio.wait_for(ping(), timeout))
            return True
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return False

    def close(self, connection, code, reason=""):
        """Starts the closing handshake with `code` and waits for its end."""
        self._call(connection.socket.close(code, reason))
        self.wait(lambda s: connection.ended, what="the end of the connection")

    def stop(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)
