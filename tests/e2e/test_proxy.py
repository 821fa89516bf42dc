"""The agent and nuv-assets behind an HTTP proxy: Debian's tinyproxy on a free loopback port, in
the foreground, its log in the test's folder.

The simulators listen on 127.0.0.1, which is not exempt from the proxy unless no_proxy says so
(as for libcurl), so every call of these tests goes to tinyproxy unless a test exempts it.
"""
import base64
import json
import re
import shutil
import subprocess
import time
import urllib.parse

import pytest

from conftest import (AGENT, ASSETS_API, ASSETS_TOKEN, FAILURE, FAKE_VLF, TOKEN, Agent, NuvSim,
                      error_lines, free_port, registered, registrations, wait_for_log,
                      wait_for_port)

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
# tinyproxy takes letters, digits, "-", "." and "_" only (percent-decoding is a unit test's).
USER, PASSWORD = "agent", "pr0xy-s3cret.9"


def proxy_url(port, user=None, password=None):
    credentials = ""
    if user is not None:
        credentials = urllib.parse.quote(user, safe="") + ":" + \
            urllib.parse.quote(password, safe="") + "@"
    return f"http://{credentials}127.0.0.1:{port}"


class Tinyproxy:
    """tinyproxy -d with its own configuration: CONNECT only to `connect_ports`, Basic
    credentials when `auth` (user, password) is given. `start` again after `stop` reuses the
    port."""

    def __init__(self, folder, connect_ports, auth=None):
        self.folder, self.port, self.process, self.starts = folder, free_port(), None, 0
        self.start(connect_ports, auth)

    def start(self, connect_ports, auth=None):
        self.starts += 1
        config = self.folder / f"tinyproxy-{self.starts}.conf"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", "LogLevel Info",
                 "MaxClients 20", "Allow 127.0.0.1"]
        lines += [f"ConnectPort {p}" for p in connect_ports]
        if auth:
            lines.append(f"BasicAuth {auth[0]} {auth[1]}")
        config.write_text("\n".join(lines) + "\n")
        self.log = self.folder / f"tinyproxy-{self.starts}.log"
        with open(self.log, "w") as out:
            self.process = subprocess.Popen([TINYPROXY, "-d", "-c", str(config)], stdout=out,
                                            stderr=subprocess.STDOUT)
        wait_for_port(self.port)

    def requests(self):
        """The request lines tinyproxy received, over all its starts."""
        found = []
        for n in range(1, self.starts + 1):
            text = (self.folder / f"tinyproxy-{n}.log").read_text(errors="replace")
            found += re.findall(r"Request \(file descriptor \d+\): (.*)", text)
        return found

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


@pytest.fixture
def proxies(tmp_path):
    started = []

    def run(connect_ports, auth=None):
        started.append(Tinyproxy(tmp_path, connect_ports, auth))
        return started[-1]

    yield run
    for proxy in started:
        proxy.stop()


@pytest.fixture
def agents(tmp_path, clean_env, agent_path):
    """Starts the simulator and the agent with the given extra environment."""
    started = []

    def run(sim, **env):
        agent = Agent(tmp_path, dict(clean_env, **env), sim)
        started.append(agent)
        return agent

    yield run
    for agent in started:
        agent.stop()


@pytest.fixture
def sim(nuv_sim):
    return nuv_sim()


def assert_no_secret(text):
    encoded = urllib.parse.quote(PASSWORD, safe="")
    basic = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    for secret in (PASSWORD, encoded, basic, "s3cret"):
        assert secret not in text


def test_calls_and_link_go_through_the_proxy_and_reconnect_after_its_faults(sim, proxies, agents):
    proxy = proxies([sim.port], auth=(USER, PASSWORD))
    agent = agents(sim, http_proxy=proxy_url(proxy.port, USER, PASSWORD))
    frames = sim.link.wait_for(registered)
    # The server sees what it sees without a proxy: the agent's own address in the registration.
    first = json.loads([f for f in frames if f["dir"] == "in"][0]["text"])
    assert first["host"] == f"127.0.0.1:{sim.port}"
    requests = proxy.requests()
    assert f"GET http://127.0.0.1:{sim.port}/ai/auth HTTP/1.1" in requests  # the token check
    assert f"CONNECT 127.0.0.1:{sim.port} HTTP/1.1" in requests  # the link's tunnel

    # The proxy dies mid-session: the link breaks and every attempt while it is down fails.
    proxy.stop()
    wait_for_log(agent, lambda t: error_lines(t, f"Cannot reach the proxy 127.0.0.1:{proxy.port}: "))
    # Back with other credentials: the tunnel is refused for want of the right ones (tinyproxy
    # 1.11 answers a CONNECT with wrong credentials 401, other requests 407).
    proxy.start([sim.port], auth=(USER, "another-one"))
    refusal = f"The proxy 127.0.0.1:{proxy.port} refused the tunnel to 127.0.0.1:{sim.port}: 40"
    wait_for_log(agent, lambda t: any(re.search(r": 40[17] ", line)
                                      for line in error_lines(t, refusal)))
    proxy.stop()
    # Back as it was: the agent registers again by itself, through the proxy.
    proxy.start([sim.port], auth=(USER, PASSWORD))
    sim.link.wait_for(lambda frames: registrations(sim) == 2, timeout=40)
    text = agent.text()
    assert "Retrying in 1 second(s)" in text and "Retrying in 2 second(s)" in text
    assert_no_secret(text)


def test_the_local_test_tool_is_reached_directly(sim, proxies, tmp_path, clean_env, agent_path):
    proxy = proxies([sim.port])
    agent = Agent(tmp_path, dict(clean_env, http_proxy=proxy_url(proxy.port)), sim,
                  tool=FAKE_VLF)
    try:
        sim.link.wait_for(registered)
        wait_for_port(agent.port)
        reply = sim.link.send({"cmd": "script", "arg": {"script": "put 1"},
                               "vorlanDriveMsgIdent": 5})
        result = json.loads(base64.urlsafe_b64decode(reply["result"]))
        assert result["Output"] != FAILURE
        assert f"CONNECT 127.0.0.1:{sim.port} HTTP/1.1" in proxy.requests()
        assert not any(f":{agent.port}" in line for line in proxy.requests())
    finally:
        agent.stop()


def test_a_refused_tunnel_is_an_error_retried_with_back_off(sim, proxies, agents):
    # CONNECT only to another port: tinyproxy answers the link's tunnel with 403, while the
    # token check (a plain GET through the proxy) passes.
    proxy = proxies([free_port()])
    agent = agents(sim, http_proxy=proxy_url(proxy.port))
    refusal = f"The proxy 127.0.0.1:{proxy.port} refused the tunnel to 127.0.0.1:{sim.port}: 403 "
    text = wait_for_log(agent, lambda t: len(error_lines(t, refusal)) >= 2
                        and "Retrying in 2 second(s)" in t)
    assert "Token verified" in text
    assert registrations(sim) == 0


@pytest.mark.parametrize("no_proxy, proxied", [
    ("127.0.0.1", False),
    ("other.example, .example.org,127.0.0.0/8", False),
    ("*", False),
    ("127.0.0.1:{port}", True),  # an entry with a port exempts nothing (as for libcurl)
    ("localhost", True),
], ids=["address", "list with a network", "star", "with port", "other name"])
def test_no_proxy(sim, proxies, agents, no_proxy, proxied):
    proxy = proxies([sim.port])
    agent = agents(sim, http_proxy=proxy_url(proxy.port), no_proxy=no_proxy.format(port=sim.port))
    sim.link.wait_for(registered)
    assert bool(proxy.requests()) == proxied
    if "{port}" in no_proxy:
        assert f'no_proxy entry "127.0.0.1:{sim.port}" names a port' in agent.text()


def test_wss_through_the_proxy_verifies_the_server_not_the_proxy(tmp_path, proxies, agents,
                                                                 clean_env, nuv_sim):
    # The certificate names localhost only; the proxy is reached as 127.0.0.1. Checking the name
    # against the proxy's address would fail.
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    port = nuv_sim(cert=cert, key=key).port
    proxy = proxies([port])
    log = open(tmp_path / "agent-tls.log", "w")
    env = dict(clean_env, AGENT_LOG_LEVEL="DEBUG", SSL_CERT_FILE=str(cert),
               HTTPS_PROXY=proxy_url(proxy.port))
    agent = subprocess.Popen(
        [str(AGENT), "--compatibility-mode", "--server",
         f"localhost:{port}", "--token", TOKEN, "--design-mode", "--no-start-vlf",
         "--driveExec", "/bin/sh", "--port", str(free_port()), "--suite-root-folder",
         str(tmp_path), "--name", "tls"], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while proxy.requests().count(f"CONNECT localhost:{port} HTTP/1.1") < 2 or \
                "websocket opened" not in (tmp_path / "agent-tls.log").read_text():
            assert agent.poll() is None and time.monotonic() < deadline, \
                (tmp_path / "agent-tls.log").read_text()
            time.sleep(0.05)
        text = (tmp_path / "agent-tls.log").read_text()
        assert "Token verified" in text
        assert f"websocket opened to server wss://localhost:{port}/qlws" in text
    finally:
        agent.kill()
        agent.wait(10)
        log.close()


def test_nuv_assets_rest_and_file_area_go_through_the_proxy(tmp_path, proxies, nuv_assets):
    server = NuvSim.for_assets(tmp_path, seed={
        "Alpha/asset.json": json.dumps({"asset_type": "Generic"}),
        "Alpha/v1/readme.txt": "through the proxy"})
    try:
        proxy = proxies([server.port], auth=(USER, PASSWORD))
        assets = tmp_path / "assets"
        done = nuv_assets("--server", server.url, "download", assets, "Alpha",
                          NUV_TOKEN=ASSETS_TOKEN, http_proxy=proxy_url(proxy.port, USER, PASSWORD))
        assert done.returncode == 0, done.stderr
        assert (assets / "Alpha" / "readme.txt").read_text() == "through the proxy"
        gets = [line for line in proxy.requests() if line.startswith("GET ")]
        assert any(ASSETS_API in line for line in gets), gets  # REST
        assert any("readme.txt" in line for line in gets), gets  # the file area
        assert_no_secret(done.stdout.decode() + done.stderr.decode())

        # Exempt by no_proxy: tinyproxy sees nothing more. Refused for want of credentials: a
        # clear error that names no credential.
        before = len(proxy.requests())
        exempt = nuv_assets("--server", server.url, "list", NUV_TOKEN=ASSETS_TOKEN,
                            http_proxy=proxy_url(proxy.port), no_proxy="127.0.0.1")
        assert exempt.returncode == 0, exempt.stderr
        assert len(proxy.requests()) == before
        refused = nuv_assets("--server", server.url, "--retries", "0", "list",
                             NUV_TOKEN=ASSETS_TOKEN, http_proxy=proxy_url(proxy.port))
        assert refused.returncode != 0
        assert b"407" in refused.stderr, refused.stderr
    finally:
        server.stop()
