"""A real SOCKS5 proxy for the end-to-end tests: Debian's dante (`danted`), in the foreground on a
free loopback port with a configuration, a log and a pid file of its own in the test's folder, as
whatever user runs the tests (root not needed).

Without credentials it takes every client (method "none"). With credentials it wants RFC 1929
user name and password (method "username"), which dante checks with getpwnam/getspnam and crypt:
the system's accounts, whose shadow file only root may read. So dante runs under nss_wrapper
(Debian libnss-wrapper), which hands it a passwd, group and shadow file of the fixture's own,
holding one made-up user; that works for an unprivileged user as for root.

nss_wrapper also gives dante a hosts file of its own, which is how the tests tell who resolved a
name: ONLY_THE_PROXY_KNOWS resolves at the proxy alone (to 127.0.0.1), while "localhost" is
127.0.0.2 there, where nothing listens. So socks5h:// reaches a server by the first name, and only
a client that resolves "localhost" itself (socks5://) reaches a server on 127.0.0.1 by the second.
"""
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import urllib.parse

from conftest import free_port, wait_for_port

DANTED = shutil.which("danted") or "/usr/sbin/danted"
ONLY_THE_PROXY_KNOWS = "nuv-sim.socks-only.test"
USER = "agent"


def _nss_wrapper():
    found = sorted(glob.glob("/usr/lib/*/libnss_wrapper.so") +
                   glob.glob("/usr/lib/libnss_wrapper.so"))
    if not found:
        raise RuntimeError("libnss_wrapper.so is missing: scripts/setup installs libnss-wrapper")
    return found[0]


def _group_runs(group):
    """Whether a process of the process group `group` still runs (zombies waiting for a parent
    that may never reap them do not count)."""
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


class Dante:
    """`password`: the proxy wants USER with that password; None: no authentication. `start`
    again after `stop` keeps the port and may change the password."""

    def __init__(self, folder, password=None):
        self.folder, self.port, self.process, self.starts = folder, free_port(), None, 0
        self.start(password)

    def url(self, scheme="socks5h", user=None, password=None):
        credentials = ""
        if user is not None:
            credentials = urllib.parse.quote(user, safe="") + ":" + \
                urllib.parse.quote(password or "", safe="") + "@"
        return f"{scheme}://{credentials}127.0.0.1:{self.port}"

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _write_name_service(self, name, password):
        """The files nss_wrapper serves for start number `name`."""
        me = pwd.getpwuid(os.getuid())
        files = {}
        files["passwd"] = f"{me.pw_name}:x:{me.pw_uid}:{me.pw_gid}::/nonexistent:/bin/false\n" \
            f"{USER}:x:54321:54321::/nonexistent:/bin/false\n"
        files["group"] = f"{USER}:x:54321:\n"
        shadow = ""
        if password is not None:
            hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password,
                                    capture_output=True, text=True, check=True).stdout.strip()
            shadow = f"{USER}:{hashed}:19000:0:99999:7:::\n"
        files["shadow"] = shadow
        files["hosts"] = f"127.0.0.1 {ONLY_THE_PROXY_KNOWS}\n127.0.0.2 localhost\n"
        paths = {}
        for kind, text in files.items():
            paths[kind] = self.folder / f"dante-{self.port}-{name}.{kind}"
            paths[kind].write_text(text)
        return paths

    def start(self, password=None):
        self.starts += 1
        n = self.starts
        method = "username" if password is not None else "none"
        self.log = self.folder / f"dante-{self.port}-{n}.log"
        config = self.folder / f"dante-{self.port}-{n}.conf"
        config.write_text("\n".join([
            f"logoutput: {self.log}",
            f"internal: 127.0.0.1 port = {self.port}",
            "external: 127.0.0.1",
            "clientmethod: none",
            f"socksmethod: {method}",
            "client pass {", "  from: 127.0.0.0/8 to: 0.0.0.0/0", "  log: error", "}",
            "socks pass {", "  from: 127.0.0.0/8 to: 0.0.0.0/0", "  command: connect",
            "  log: connect disconnect error", "}",
        ]) + "\n")
        files = self._write_name_service(n, password)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LD_PRELOAD": _nss_wrapper(),
               "NSS_WRAPPER_PASSWD": str(files["passwd"]),
               "NSS_WRAPPER_GROUP": str(files["group"]),
               "NSS_WRAPPER_SHADOW": str(files["shadow"]),
               "NSS_WRAPPER_HOSTS": str(files["hosts"])}
        with open(self.folder / f"dante-{self.port}-{n}.out", "w") as out:
            self.process = subprocess.Popen(
                [DANTED, "-f", str(config), "-p", str(self.folder / f"dante-{self.port}-{n}.pid")],
                env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for_port(self.port)
        except TimeoutError:
            self.stop()
            raise RuntimeError("danted did not start: " + self.output(n)) from None

    def output(self, n=None):
        n = n or self.starts
        texts = [(self.folder / f"dante-{self.port}-{n}.{kind}") for kind in ("out", "log")]
        return "\n".join(p.read_text(errors="replace") for p in texts if p.exists())

    def tunnels(self, port):
        """How many tunnels to 127.0.0.1:`port` dante opened, over all its starts."""
        count = 0
        for n in range(1, self.starts + 1):
            log = self.folder / f"dante-{self.port}-{n}.log"
            if log.exists():
                count += len(re.findall(rf"tcp/connect \[: \S+ \S+ -> \S+ 127\.0\.0\.1\.{port}$",
                                        log.read_text(errors="replace"), re.M))
        return count

    def stop(self):
        """Ends dante with the tunnels it holds: its child processes carry them on after the
        main process has gone, so the whole process group is stopped."""
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.process.wait(10)
        deadline = time.monotonic() + 10
        while _group_runs(self.process.pid):
            if time.monotonic() > deadline:
                os.killpg(self.process.pid, signal.SIGKILL)
                break
            time.sleep(0.02)
        self.process = None
