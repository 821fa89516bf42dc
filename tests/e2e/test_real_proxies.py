"""The agent and nuv-assets behind Debian's squid (tests/e2e/peers/squid.py) with Basic
credentials, reaching nginx's TLS front end of the simulated server through CONNECT tunnels. A
proxy that refuses the tunnel (407 for a wrong password, 403 for a refused destination) has
answered: the call fails at once with the proxy and its status named, and squid sees one
attempt, not a retry series (systemd restarting the agent would otherwise turn a mistyped proxy
password into dozens of failed proxy logins a minute)."""
import subprocess
import time

import pytest

from conftest import (AGENT, ASSETS_CLIENT_ID, ASSETS_CLIENT_SECRET, ASSETS_TOKEN, free_port,
                      wait_until)
from peers.squid import Squid
from peers.tls_nginx import tls_site

REALM_TOKEN_PATH = "/realms/nuv/protocol/openid-connect/token"
USER, PASSWORD = "agent", "pr0xy-s3cret.9"
WRONG = "wr0ng-pa55word"
AT_ONCE = 15  # far below the 63 s of the token request's retry series


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    # The server ends the registration, so an agent that got that far exits.
    yield from tls_site(tmp_path_factory.mktemp("proxied"), "--ws-error-on-register",
                        "proxied test over")


@pytest.fixture
def squid(tmp_path):
    started = []

    def run(**options):
        started.append(Squid(tmp_path, auth=(USER, PASSWORD), **options))
        return started[-1]

    yield run
    for proxy in started:
        proxy.stop()


def tunnels(proxy):
    return [line for line in proxy.requests() if " CONNECT " in line]


def run_agent(nginx, env, tmp_path):
    base = nginx.url("good")
    env = dict(env, NUV_AGENT_CLIENT_ID=ASSETS_CLIENT_ID,
               NUV_AGENT_CLIENT_SECRET=ASSETS_CLIENT_SECRET, NUV_VLF_CLIENT_ID="vlf",
               NUV_VLF_CLIENT_SECRET="vlf-secret", NUV_EXEC_ENV_ID="7",
               SSL_CERT_FILE=str(nginx.ca.path))
    started = time.monotonic()
    done = subprocess.run(
        [str(AGENT), "--server", base, "--name", "proxied", "-e", "/bin/sh", "--no-start-vlf",
         "--port", str(free_port()), "--suite-root-folder", str(tmp_path),
         "--token-url", base + REALM_TOKEN_PATH],
        env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr, time.monotonic() - started


def test_through_squid_with_the_right_password_the_token_is_obtained(site, squid, tmp_path,
                                                                     clean_env):
    _, nginx = site
    proxy = squid()
    _, log, _ = run_agent(nginx, dict(clean_env, https_proxy=proxy.url(USER, PASSWORD)), tmp_path)
    assert "Token verified" in log, log
    assert "Sending ident to server" in log, log
    # The grant, the token check and the websocket, each through a tunnel.
    wait_until(lambda: len(tunnels(proxy)) >= 3, what="squid's log of the tunnels")
    assert all("TCP_TUNNEL/200" in line for line in tunnels(proxy)), tunnels(proxy)


REFUSALS = [
    # squid's options, the proxy URL's password, the status, what the text says it means
    ({}, WRONG, 407, "Proxy Authentication Required"),
    ({"refuse_connect_to": "good"}, PASSWORD, 403, "Forbidden"),
]


@pytest.mark.parametrize("options, password, status, meaning", REFUSALS, ids=["407", "403"])
def test_a_refused_tunnel_ends_start_up_at_once_naming_the_proxy(site, squid, tmp_path, clean_env,
                                                                 options, password, status,
                                                                 meaning):
    _, nginx = site
    if options.get("refuse_connect_to") == "good":
        options = {"refuse_connect_to": (nginx.port["good"],)}
    proxy = squid(**options)
    code, log, took = run_agent(nginx, dict(clean_env, https_proxy=proxy.url(USER, password)),
                                tmp_path)
    assert code == 1
    assert (f"Failed to verify token The token request to {nginx.url('good')}{REALM_TOKEN_PATH} "
            f"failed: The proxy at 127.0.0.1:{proxy.port} refused the tunnel to "
            f"{nginx.address('good')}: {status} {meaning}") in log, log
    assert "Retrying" not in log
    assert password not in log and PASSWORD not in log
    assert took < AT_ONCE
    # One attempt from squid's side: the agent exited, so any retry is already in the log.
    wait_until(lambda: tunnels(proxy), what="squid's log of the tunnel")
    assert len(tunnels(proxy)) == 1, tunnels(proxy)
    assert f"TCP_DENIED/{status}" in tunnels(proxy)[0]


def test_a_refused_tunnel_of_the_token_check_names_the_proxy_on_its_line(site, squid, tmp_path,
                                                                         clean_env):
    # Compatibility mode: no grant, so the token check is the first call through the proxy.
    _, nginx = site
    proxy = squid()
    env = dict(clean_env, https_proxy=proxy.url(USER, WRONG), SSL_CERT_FILE=str(nginx.ca.path))
    started = time.monotonic()
    done = subprocess.run(
        [str(AGENT), "--compatibility-mode", "--ssl", "--server", nginx.address("good"),
         "--token", ASSETS_TOKEN, "--design-mode", "--no-start-vlf", "--driveExec", "/bin/sh",
         "--port", str(free_port()), "--suite-root-folder", str(tmp_path)],
        env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert (f"Unable to connect to server at {nginx.url('good')}: The proxy at "
            f"127.0.0.1:{proxy.port} refused the tunnel") in done.stderr, done.stderr
    assert WRONG not in done.stderr
    assert time.monotonic() - started < AT_ONCE
    wait_until(lambda: tunnels(proxy), what="squid's log of the tunnel")
    assert len(tunnels(proxy)) == 1, tunnels(proxy)


def test_nuv_assets_reports_a_refused_tunnel_once(site, squid, nuv_assets):
    _, nginx = site
    proxy = squid()
    done = nuv_assets("--server", nginx.url("good"), "list", NUV_TOKEN=ASSETS_TOKEN,
                      SSL_CERT_FILE=str(nginx.ca.path), https_proxy=proxy.url(USER, WRONG))
    assert done.returncode != 0
    text = done.stderr.decode()
    assert f"The proxy at 127.0.0.1:{proxy.port} refused the tunnel" in text, text
    assert "407" in text and WRONG not in text
    wait_until(lambda: tunnels(proxy), what="squid's log of the tunnel")
    assert len(tunnels(proxy)) == 1, tunnels(proxy)
