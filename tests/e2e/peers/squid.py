"""Debian's squid as a real HTTP proxy for the end-to-end tests: unprivileged, in the foreground
(-N), on a free loopback port, with its own configuration, pid file and logs in a test folder and
no cache. Optional Basic credentials checked by squid's own basic_ncsa_auth helper against a
password file made by `openssl passwd -apr1`; CONNECT (tunnels for https) refused (403) to the
ports the test names. Its access log has one line per request it handled, so a test counts
attempts from the proxy's side."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from conftest import end_process, free_port, wait_for_port

SQUID = shutil.which("squid") or "/usr/sbin/squid"
NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
USER = "proxy"  # Debian's squid package makes it


class Squid:
    def __init__(self, folder: Path, auth=None, refuse_connect_to=()):
        """`auth`: (user, password) that squid demands (407 without them); `refuse_connect_to`:
        ports to which squid refuses a tunnel (403)."""
        if not os.access(SQUID, os.X_OK):
            raise AssertionError(f"{SQUID} is missing: scripts/setup installs squid")
        self.as_root = os.geteuid() == 0
        if self.as_root:
            # squid refuses to run as root and drops to an unprivileged user, who cannot enter a
            # test's private folder: its files go to a folder of their own, that user's, removed
            # by stop().
            self.folder = Path(tempfile.mkdtemp(prefix="nuv-e2e-squid-"))
            self.folder.chmod(0o755)
        else:
            self.folder = folder / f"squid-{free_port()}"
            self.folder.mkdir()
        self.port = free_port()
        self.access_log = self.folder / "access.log"
        lines = [
            f"http_port 127.0.0.1:{self.port}",
            f"pid_filename {self.folder}/squid.pid",
            f"access_log stdio:{self.access_log}",
            f"cache_log {self.folder}/cache.log",
            "cache_store_log none",
            "cache deny all",
            "cache_mem 8 MB",
            # No disk cache: no cache_dir line at all.
            f"coredump_dir {self.folder}",
            "shutdown_lifetime 0 seconds",
            "logfile_rotate 0",
            "pinger_enable off",
            "acl localhost_src src 127.0.0.1/32",
            "acl CONNECT method CONNECT",
        ]
        if self.as_root:
            lines.append(f"cache_effective_user {USER}")
        if refuse_connect_to:
            lines.append("acl refused_ports port " + " ".join(map(str, refuse_connect_to)))
            lines.append("http_access deny CONNECT refused_ports")
        if auth:
            passwords = self.folder / "passwords"
            hashed = subprocess.run(["openssl", "passwd", "-apr1", auth[1]], check=True,
                                    capture_output=True, text=True, timeout=30).stdout.strip()
            passwords.write_text(f"{auth[0]}:{hashed}\n")
            lines += [f"auth_param basic program {NCSA_AUTH} {passwords}",
                      "auth_param basic children 1 startup=1 idle=1",
                      "auth_param basic realm nuv e2e squid",
                      "acl authenticated proxy_auth REQUIRED",
                      "http_access deny !authenticated"]
        lines += ["http_access allow localhost_src", "http_access deny all"]
        self.config = self.folder / "squid.conf"
        self.config.write_text("\n".join(lines) + "\n")
        if self.as_root:
            for path in [self.folder, *self.folder.iterdir()]:
                shutil.chown(path, USER, USER)
        self.output = open(self.folder / "squid.out", "w")
        # -n: a service name of its own, which names squid's shared memory segments, so that
        # squids of other tests (or of the machine) never collide with this one.
        self.process = subprocess.Popen([SQUID, "-N", "-n", f"nuve2e{self.port}",
                                         "-f", str(self.config)],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.port, timeout=30)
        except TimeoutError:
            self.output.flush()
            text = (self.folder / "squid.out").read_text(errors="replace")
            self.stop()
            raise AssertionError(text)

    def url(self, user=None, password=None):
        credentials = f"{user}:{password}@" if user is not None else ""
        return f"http://{credentials}127.0.0.1:{self.port}"

    def requests(self):
        """The access log's lines, one per request squid has finished (it writes each line once
        the answer is sent, unbuffered)."""
        if not self.access_log.exists():
            return []
        return self.access_log.read_text(errors="replace").splitlines()

    def stop(self):
        end_process(self.process)
        self.output.close()
        if self.as_root:
            shutil.rmtree(self.folder, ignore_errors=True)
