"""Runs a test peer's script in this process, bound to the test program by a lease.

Usage: peer_lease.py LEASE_PORT SCRIPT [ARG...]

Connects to 127.0.0.1:LEASE_PORT (the test program listens there), then runs SCRIPT as
__main__ with ARGs. The first line the script writes to standard output goes over the lease;
everything else it writes (output and errors) goes to the null device, so that no unread pipe
ever blocks it. When the test program closes the lease, or ends, this process ends at once.

The lease replaces the process handle and the output pipe, which a Windows test program running
under Wine does not get for a Linux child (tests/unit/python_peer.h).
"""
import io
import os
import runpy
import socket
import sys
import threading


class FirstLineOverLease(io.RawIOBase):
    """Sends the bytes up to and including the first line end over the lease, drops the rest."""

    def __init__(self, lease):
        self.lease = lease
        self.done = False

    def writable(self):
        return True

    def write(self, data):
        if not self.done:
            data = bytes(data)
            end = data.find(b"\n")
            self.done = end >= 0
            try:
                self.lease.sendall(data if end < 0 else data[:end + 1])
            except OSError:
                pass
        return len(data)


def end_with_lease(lease):
    try:
        while lease.recv(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    lease = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    sys.stdout = io.TextIOWrapper(io.BufferedWriter(FirstLineOverLease(lease)),
                                  line_buffering=True)
    sys.stderr = open(os.devnull, "w")
    threading.Thread(target=end_with_lease, args=(lease,), daemon=True).start()
    script = sys.argv[2]
    sys.argv = sys.argv[2:]
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
