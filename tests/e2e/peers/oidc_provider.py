"""npm oidc-provider (tests/e2e/peers/oidc/provider.mjs) as the OpenID provider of the identity
tests, on a free loopback port, mounted under /realms/<realm> as the agent's Keycloak is.

    provider = OidcProvider(tmp_path, {"agent-a": "secret-a"}, ttl=300)
    provider.token_url, provider.certs_url, provider.issuer
    provider.rotate()   # next key rotation step (see provider.mjs); gives the provider's state
    provider.state()    # {"step", "signing_kid", "published_kids", "granted", "refused", ...}
    provider.stop()

scripts/setup installs the package with `npm ci` from the lock file beside provider.mjs.
"""
import json
import shutil
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from conftest import end_process, free_port, wait_for_port  # noqa: E402

HERE = Path(__file__).resolve().parent / "oidc"
NODE = shutil.which("node") or "/usr/bin/node"
# Direct to the loopback port, whatever proxy the test sets for the agent.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class OidcProvider:
    def __init__(self, folder, clients, ttl=300, realm="nuv"):
        if not (HERE / "node_modules" / "oidc-provider").is_dir():
            pytest.fail(f"oidc-provider is not installed in {HERE}: run scripts/setup")
        self.port = free_port()
        self.realm = realm
        self.log_path = Path(folder) / f"oidc-{self.port}.log"
        self.log = open(self.log_path, "w")
        args = [NODE, str(HERE / "provider.mjs"), "--port", str(self.port), "--realm", realm,
                "--ttl", str(ttl)]
        for client_id, secret in clients.items():
            args += ["--client", f"{client_id}:{secret}"]
        self.process = subprocess.Popen(args, cwd=HERE, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.port, timeout=30)
        except TimeoutError:
            self.stop()
            raise AssertionError(f"oidc-provider did not start:\n{self.log_path.read_text()}")

    @property
    def issuer(self):
        return f"http://127.0.0.1:{self.port}/realms/{self.realm}"

    @property
    def token_url(self):
        return self.issuer + "/protocol/openid-connect/token"

    @property
    def certs_url(self):
        return self.issuer + "/protocol/openid-connect/certs"

    def _admin(self, path, method="GET"):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/admin/{path}",
                                         method=method, data=b"" if method == "POST" else None)
        with _OPENER.open(request, timeout=10) as answer:
            return json.loads(answer.read())

    def state(self):
        return self._admin("state")

    def rotate(self):
        return self._admin("rotate", method="POST")

    def text(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        end_process(self.process)
        self.log.close()
