"""The agent and nuv-assets against nginx with a private CA in front of the simulated server
(tests/e2e/peers/tls_nginx.py): a certificate that expired, names another host, or is not
trusted fails at once with the TLS reason; a client certificate demanded is reported with the
server's answer; a hashed CA folder in SSL_CERT_DIR is trusted by every connection (the token
grant, the token check, the websocket, the REST calls, over HTTP/2); and a server that
redirects http to https is named with the URL to use instead of being refused as
"Invalid token"."""
import subprocess
import time

import pytest

from conftest import (AGENT, ASSETS_CLIENT_ID, ASSETS_CLIENT_SECRET, ASSETS_TOKEN, TOKEN,
                      UNDER_WINE, free_port, wait_until)
from peers.tls_nginx import tls_site

REALM_TOKEN_PATH = "/realms/nuv/protocol/openid-connect/token"
# The agent's start-up gives up on a refused certificate at once: well below one retry series.
AT_ONCE = 15


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    yield from tls_site(tmp_path_factory.mktemp("tls"), "--compat-token", TOKEN)


def compat_args(server, ssl, tmp_path, *extra):
    return [str(AGENT), "--compatibility-mode", "--ssl" if ssl else "--no-ssl", "--server", server,
            "--token", TOKEN, "--design-mode", "--no-start-vlf", "--driveExec", "/bin/sh",
            "--port", str(free_port()), "--suite-root-folder", str(tmp_path), *extra]


def run_agent(args, env):
    started = time.monotonic()
    done = subprocess.run(args, env=dict(env, AGENT_LOG_LEVEL="DEBUG"), capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stderr, time.monotonic() - started


FAILURES = [
    # server block, trust the private CA, the TLS reason
    ("expired", True, "certificate has expired"),
    ("wrong_host", True, "no alternative certificate subject name matches target host name"),
    ("good", False, "unable to get local issuer certificate"),
]


@pytest.mark.parametrize("server, trusted, reason", FAILURES, ids=[f[0] for f in FAILURES])
def test_the_agent_gives_the_tls_reason_at_once(site, tmp_path, clean_env, server, trusted,
                                                reason):
    _, nginx = site
    env = dict(clean_env, SSL_CERT_FILE=str(nginx.ca.path)) if trusted else clean_env
    status, log, took = run_agent(compat_args(nginx.address(server), True, tmp_path), env)
    assert status == 1
    assert "TokenValidationException: SSL error: " in log
    assert reason in log
    assert took < AT_ONCE


@pytest.mark.parametrize("server, trusted, reason", FAILURES, ids=[f[0] for f in FAILURES])
def test_nuv_assets_gives_the_tls_reason(site, nuv_assets, server, trusted, reason):
    _, nginx = site
    env = {"SSL_CERT_FILE": str(nginx.ca.path)} if trusted else {}
    done = nuv_assets("--server", nginx.url(server), "list", NUV_TOKEN=ASSETS_TOKEN, **env)
    assert done.returncode != 0
    line = done.stderr.decode()
    assert f"error: ConnectionException: Failed to connect to {nginx.url(server)}" in line
    assert reason in line, line


def test_a_demanded_client_certificate_is_reported_with_the_servers_answer(site, tmp_path,
                                                                            clean_env, nuv_assets):
    # nginx completes the handshake without a client certificate and answers 400 instead.
    _, nginx = site
    env = dict(clean_env, SSL_CERT_FILE=str(nginx.ca.path))
    status, log, took = run_agent(compat_args(nginx.address("client_cert"), True, tmp_path), env)
    assert status == 1
    assert "Failed to verify token 400 Client Error: Bad Request" in log
    # The only place where nginx says why: its error page.
    assert "No required SSL certificate was sent" in log
    assert took < AT_ONCE
    done = nuv_assets("--server", nginx.url("client_cert"), "list", NUV_TOKEN=ASSETS_TOKEN,
                      SSL_CERT_FILE=str(nginx.ca.path))
    assert done.returncode != 0
    assert "400" in done.stderr.decode()
    assert "No required SSL certificate was sent" in done.stderr.decode()


@pytest.mark.parametrize("bundle", [
    None,
    "/etc/ssl/certs/ca-certificates.crt",
], ids=["folder alone", "folder beside SSL_CERT_FILE"])
def test_a_hashed_ca_folder_is_trusted_by_every_connection_of_the_agent(site, tmp_path, clean_env,
                                                                        bundle):
    # Default mode: the grant, the token check and the websocket all go to the TLS front end.
    sim, nginx = site
    base = nginx.url("good")
    env = {k: v for k, v in clean_env.items() if k != "SSL_CERT_FILE"}
    if bundle:
        env["SSL_CERT_FILE"] = bundle
    env = dict(env, SSL_CERT_DIR=str(nginx.ca.folder_path), AGENT_LOG_LEVEL="DEBUG",
               NUV_AGENT_CLIENT_ID=ASSETS_CLIENT_ID, NUV_AGENT_CLIENT_SECRET=ASSETS_CLIENT_SECRET,
               NUV_VLF_CLIENT_ID="vlf", NUV_VLF_CLIENT_SECRET="vlf-secret", NUV_EXEC_ENV_ID="7")
    log_path = tmp_path / "agent.log"
    with open(log_path, "w") as log:
        agent = subprocess.Popen(
            [str(AGENT), "--server", base, "--name", "tls-dir", "-e", "/bin/sh", "--no-start-vlf",
             "--port", str(free_port()), "--suite-root-folder", str(tmp_path),
             "--token-url", base + REALM_TOKEN_PATH], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: "Sending ident to server" in log_path.read_text()
                   or agent.poll() is not None, timeout=20, what="the link to open")
        text = log_path.read_text()
        assert "Token verified" in text, text
        assert "Sending ident to server" in text, text
    finally:
        agent.kill()
        agent.wait(10)
    # Every call went through nginx over TLS: the grant, the check and the websocket's upgrade.
    # nginx logs the upgrade once it sees the killed agent's connection end, which may come after
    # the kill returns.
    def lines():
        return [l for l in nginx.requests() if l.startswith(f"{nginx.port['good']} ")]

    wait_until(lambda: any(" 101 GET /qlws" in l for l in lines()), timeout=20,
               what="nginx to log the websocket's upgrade")
    assert any(REALM_TOKEN_PATH in l for l in lines())
    assert any("/ai/auth" in l for l in lines())


@pytest.mark.parametrize("credentials", [
    "client",
    "static token",
])
def test_a_hashed_ca_folder_is_trusted_by_nuv_assets_over_http2(site, nuv_assets, credentials):
    _, nginx = site
    base = nginx.url("good")
    if credentials == "client":
        args = ["--server", base, "--token-url", base + REALM_TOKEN_PATH]
        env = {"NUV_AGENT_CLIENT_ID": ASSETS_CLIENT_ID,
               "NUV_AGENT_CLIENT_SECRET": ASSETS_CLIENT_SECRET}
    else:
        args, env = ["--server", base], {"NUV_TOKEN": ASSETS_TOKEN}
    start = len(nginx.requests())
    done = nuv_assets(*args, "list", SSL_CERT_DIR=str(nginx.ca.folder_path), **env)
    assert done.returncode == 0, done.stderr.decode()
    served = nginx.requests()[start:]
    # The Windows build's libcurl has no HTTP/2 (scripts/windows-deps builds it without nghttp2):
    # it speaks HTTP/1.1 to the same server.
    protocol = "HTTP/1.1" if UNDER_WINE else "HTTP/2.0"
    assert served and all(f" {protocol} 200 " in l for l in served), served
    # Without the folder the same call is refused: it was the folder that made it trusted.
    assert nuv_assets(*args, "list", **env).returncode != 0


def test_a_redirect_to_https_names_the_url_to_use(site, tmp_path, clean_env, nuv_assets):
    _, nginx = site
    good = nginx.url("good")
    start = len(nginx.requests())
    status, log, took = run_agent(compat_args(nginx.address("redirect"), False, tmp_path),
                                  dict(clean_env, SSL_CERT_FILE=str(nginx.ca.path)))
    assert status == 1
    assert (f"The server at {nginx.url('redirect')} redirected the token check to {good}/ai/auth"
            in log)
    assert f"set the server URL to {good}" in log
    assert "Invalid token" not in log
    assert took < AT_ONCE
    # The token went to the origin that was asked only.
    asked = [l for l in nginx.requests()[start:] if "/ai/auth" in l]
    assert asked and all(l.startswith(f"{nginx.port['redirect']} ") for l in asked), asked

    done = nuv_assets("--server", nginx.url("redirect"), "list", NUV_TOKEN=ASSETS_TOKEN,
                      SSL_CERT_FILE=str(nginx.ca.path))
    assert done.returncode != 0
    text = done.stderr.decode()
    assert "another origin" in text and good in text, text
