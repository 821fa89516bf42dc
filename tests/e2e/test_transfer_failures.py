"""nuv-assets names the real cause of a transfer that failed: a failure to connect shows the
transport's own reason after "Failed to connect to {url}", so a reset or an answer cut short is not
mistaken for a server that is not there. The peer is a raw socket server in the test that answers
every request the same broken way."""
import socket
import struct
import threading

import pytest

from conftest import ASSETS_API as API
from conftest import ASSETS_TOKEN as TOKEN
from conftest import UNDER_WINE


def reset(connection):
    """Closes with RST instead of FIN."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def cut_short(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       b"Content-Length: 100\r\n\r\n{\"name\"")


class BrokenPeer:
    """A loopback server that reads each request's head, then does `answer` and closes."""

    def __init__(self, answer):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:  # shut down by stop()
                return
            with connection:
                connection.settimeout(10)
                received = b""
                while b"\r\n\r\n" not in received:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    received += chunk
                self.answer(connection)

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept (Linux)
        self.listener.close()
        self.thread.join(10)


# Wine's recv gives end of stream after the peer's reset instead of WSAECONNRESET, so libcurl can
# only report an empty reply there.
WINE_LOSES_THE_RESET = pytest.mark.skipif(
    UNDER_WINE, reason="Wine's recv reports a reset connection as ended")


@pytest.mark.parametrize("answer, reason", [
    pytest.param(reset, "Recv failure: Connection reset by peer", marks=WINE_LOSES_THE_RESET),
    (cut_short, "transfer closed with 93 bytes remaining to read"),
], ids=["reset", "cut short"])
def test_a_failed_transfer_names_its_cause(nuv_assets, answer, reason):
    peer = BrokenPeer(answer)
    try:
        done = nuv_assets("--server", f"127.0.0.1:{peer.port}", "--no-ssl", "--retries", "0",
                          "show", "Lib", NUV_TOKEN=TOKEN)
    finally:
        peer.stop()
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines() == [
        f"error: ConnectionException: Failed to connect to http://127.0.0.1:{peer.port}{API}"
        f"/assets/Lib: {reason}"]
