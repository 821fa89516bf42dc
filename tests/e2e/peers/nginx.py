"""nginx as the tests start it: in the foreground, unprivileged where it can be, its
configuration, pid, logs and temporary folders below the test's own folder."""
import os
import shutil
import subprocess

from conftest import end_process, wait_for_port

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class NginxProcess:
    """One nginx whose `http` block holds `http_body`; ready once every port of `ports` listens.
    Its output goes to nginx.out, which a failed start shows."""

    def __init__(self, folder, http_body, ports):
        if not os.access(NGINX, os.X_OK):
            raise AssertionError(f"{NGINX} is missing: scripts/setup installs nginx-light")
        # As root the workers would run as nobody, who cannot enter the test's private folder.
        user = "user root root;" if os.geteuid() == 0 else ""
        temp = " ".join(f"{kind}_temp_path {folder}/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = folder / "nginx.conf"
        config.write_text(f"""{user}
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
events {{ worker_connections 256; }}
http {{
  {temp}
  {http_body}
}}
""")
        self.output = open(folder / "nginx.out", "w")
        self.process = subprocess.Popen(
            [NGINX, "-p", str(folder), "-c", str(config), "-g", "daemon off;"],
            stdout=self.output, stderr=subprocess.STDOUT)
        try:
            for port in ports:
                wait_for_port(port)
        except TimeoutError:
            self.stop()
            raise AssertionError((folder / "nginx.out").read_text())

    def stop(self):
        end_process(self.process)
        self.output.close()
