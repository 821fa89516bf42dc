"""The agent and nuv-assets behind a SOCKS5 proxy: Debian's dante (peers/dante.py) on a free
loopback port, with and without a user name and password.

Who resolves the server's name shows in where the connection ends up: dante alone knows
ONLY_THE_PROXY_KNOWS, so with socks5h:// (the proxy resolves) the agent reaches the simulator by
that name; to dante "localhost" is an address where nothing listens, so with socks5:// (the
agent resolves, as libcurl does for that scheme) the simulator is reached as localhost only when
the agent sends the address it resolved itself. Both the HTTP calls (libcurl) and the websocket
go through the proxy.
"""
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (ASSETS_TOKEN, Agent, NuvSim, error_lines, registered,  # noqa: E402
                      registrations, wait_for_log, wait_until)
from peers.dante import ONLY_THE_PROXY_KNOWS, USER, Dante  # noqa: E402

# Characters that must be percent-encoded in the URL and reach dante decoded.
PASSWORD = "s0cks:s3cret@/9"


@pytest.fixture
def dantes(tmp_path):
    started = []

    def run(password=None):
        started.append(Dante(tmp_path, password))
        return started[-1]

    yield run
    for proxy in started:
        proxy.stop()


@pytest.fixture
def sim(nuv_sim):
    return nuv_sim()


@pytest.fixture
def agents(tmp_path, clean_env, agent_path):
    """Starts the agent against the simulator as `server` (host:port) with extra environment."""
    started = []

    def run(sim, server, **env):
        agent = Agent(tmp_path, dict(clean_env, **env), sim, "--server", server)
        started.append(agent)
        return agent

    yield run
    for agent in started:
        agent.stop()


def assert_no_secret(text):
    assert "s3cret" not in text


@pytest.mark.parametrize("scheme, host", [("socks5h", ONLY_THE_PROXY_KNOWS),
                                          ("socks5", "localhost")])
@pytest.mark.parametrize("password", [None, PASSWORD], ids=["open", "user and password"])
def test_the_agent_registers_through_dante(sim, dantes, agents, scheme, host, password):
    proxy = dantes(password)
    user = USER if password else None
    server = f"{host}:{sim.port}"
    agent = agents(sim, server, all_proxy=proxy.url(scheme, user, password))
    frames = sim.link.wait_for(registered)
    first = json.loads([f for f in frames if f["dir"] == "in"][0]["text"])
    assert first["host"] == server
    text = agent.text()
    assert "Token verified" in text  # the HTTP token check went through dante too
    assert f"websocket opened to server ws://{server}/qlws" in text
    # One tunnel for the token check, one for the websocket.
    assert proxy.tunnels(sim.port) >= 2, proxy.output()
    assert_no_secret(text)


def test_refused_credentials_are_an_error_and_the_agent_comes_back_by_itself(sim, dantes,
                                                                              agents):
    proxy = dantes(PASSWORD)
    agent = agents(sim, f"{ONLY_THE_PROXY_KNOWS}:{sim.port}",
                   all_proxy=proxy.url("socks5h", USER, PASSWORD))
    sim.link.wait_for(registered)
    # Dante goes and comes back wanting another password: every attempt meanwhile fails, the
    # refused login in dante's own words.
    proxy.stop()
    proxy.start(password="another-one")
    refusal = (f"The SOCKS5 proxy {proxy.address} refused the user name and password: "
               "authentication failed (status 1)")
    wait_for_log(agent, lambda t: error_lines(t, refusal))
    assert registrations(sim) == 1
    proxy.stop()
    proxy.start(password=PASSWORD)
    sim.link.wait_for(lambda frames: registrations(sim) == 2, timeout=40)
    text = agent.text()
    assert "Retrying in 1 second(s)" in text and "Retrying in 2 second(s)" in text
    assert_no_secret(text)


def test_a_socks4_proxy_is_refused_for_the_websocket_with_a_clear_message(sim, dantes, agents):
    # libcurl speaks SOCKS4 (dante too), so the token check passes; the websocket does not.
    proxy = dantes()
    agent = agents(sim, f"127.0.0.1:{sim.port}", all_proxy=proxy.url("socks4"))
    refusal = (f"The websocket cannot go through the proxy {proxy.address}: its scheme socks4 "
               "is not supported (only http://, socks5:// and socks5h:// proxies are)")
    # Refused at every attempt or once at start-up: either way said clearly, as an error.
    wait_until(lambda: error_lines(agent.text(), refusal), 30, "the refusal in the agent's log")
    assert "Token verified" in agent.text()
    assert registrations(sim) == 0


def test_nuv_assets_rest_and_file_area_go_through_dante(tmp_path, dantes, nuv_assets):
    server = NuvSim.for_assets(tmp_path, seed={
        "Alpha/asset.json": json.dumps({"asset_type": "Generic"}),
        "Alpha/v1/readme.txt": "through dante"})
    try:
        proxy = dantes(PASSWORD)
        url = f"http://{ONLY_THE_PROXY_KNOWS}:{server.port}"
        assets = tmp_path / "assets"
        done = nuv_assets("--server", url, "download", assets, "Alpha", NUV_TOKEN=ASSETS_TOKEN,
                          all_proxy=proxy.url("socks5h", USER, PASSWORD))
        assert done.returncode == 0, done.stderr
        assert (assets / "Alpha" / "readme.txt").read_text() == "through dante"
        assert proxy.tunnels(server.port) >= 1
        assert_no_secret(done.stdout.decode() + done.stderr.decode())

        refused = nuv_assets("--server", url, "--retries", "0", "list", NUV_TOKEN=ASSETS_TOKEN,
                             all_proxy=proxy.url("socks5h", USER, "wrong-one"))
        assert refused.returncode != 0
        assert b"SOCKS5" in refused.stderr, refused.stderr
    finally:
        server.stop()
