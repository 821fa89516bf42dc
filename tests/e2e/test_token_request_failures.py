"""The agent's token request when it fails: a stop (SIGTERM) ends it within a second or two
whether the request is waiting to retry a refused connection or waiting on a provider that
accepted the connection and never answers; and a provider's refusal of the client (wrong
secret, unknown client) is reported as a failed token request with the provider's OAuth error,
never as a failed verification alone and never with the secret."""
import signal
import socket
import subprocess
import time

import pytest

from conftest import (AGENT, ASSETS_CLIENT_ID, ASSETS_CLIENT_SECRET, NuvSim, free_port,
                      posix_only, wait_until)

REALM_TOKEN_PATH = "/realms/nuv/protocol/openid-connect/token"
# How long a stopped agent may take to exit: a second for the wait in hand to notice, and the
# process's own start and end on a loaded machine.
STOPPED_WITHIN = 3
# Windows stops through console control events; Wine turns SIGTERM into an outright kill.
by_sigterm = posix_only("the stop is SIGTERM, which Wine turns into an outright kill")


def start_agent(tmp_path, env, base, token_url, secret=ASSETS_CLIENT_SECRET,
                client=ASSETS_CLIENT_ID):
    log_path = tmp_path / "agent.log"
    env = dict(env, NUV_AGENT_CLIENT_ID=client, NUV_AGENT_CLIENT_SECRET=secret,
               NUV_VLF_CLIENT_ID="vlf", NUV_VLF_CLIENT_SECRET="vlf-secret", NUV_EXEC_ENV_ID="7",
               AGENT_LOG_LEVEL="DEBUG")
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            [str(AGENT), "--server", base, "--name", "token", "-e", "/bin/sh", "--no-start-vlf",
             "--port", str(free_port()), "--suite-root-folder", str(tmp_path),
             "--token-url", token_url], env=env, stdout=log, stderr=subprocess.STDOUT)
    return process, log_path


def stop_and_time(process):
    process.send_signal(signal.SIGTERM)
    started = time.monotonic()
    try:
        status = process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(10)
    return status, time.monotonic() - started


@by_sigterm
def test_a_stop_ends_the_token_requests_retry_wait(tmp_path, clean_env):
    # Nothing listens: the request is refused at once and waits 0, 1, 2, ... 32 s between tries.
    base = f"http://127.0.0.1:{free_port()}"
    process, log_path = start_agent(tmp_path, clean_env, base, base + REALM_TOKEN_PATH)
    # The third try comes after the first back-off of 1 s: the stop lands in a longer one.
    wait_until(lambda: "(2 of 7)" in log_path.read_text() or process.poll() is not None,
               what="the second retry of the token request")
    status, took = stop_and_time(process)
    log = log_path.read_text()
    assert status == 0, log
    assert took < STOPPED_WITHIN
    assert log.rstrip().endswith("Agent stopped by SIGTERM")
    assert "Failed to verify token" not in log


@by_sigterm
def test_a_stop_ends_a_token_request_that_is_never_answered(tmp_path, clean_env):
    # A provider that accepts the connection and never says a word.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(20)
        base = f"http://127.0.0.1:{listener.getsockname()[1]}"
        process, log_path = start_agent(tmp_path, clean_env, base, base + REALM_TOKEN_PATH)
        connection, _ = listener.accept()  # the request has been sent: the agent now waits
        with connection:
            connection.recv(4096)
            status, took = stop_and_time(process)
    log = log_path.read_text()
    assert status == 0, log
    assert took < STOPPED_WITHIN
    assert log.rstrip().endswith("Agent stopped by SIGTERM")


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    sim = NuvSim.for_assets(tmp_path_factory.mktemp("provider"))
    yield sim
    sim.stop()


def test_a_refused_client_is_a_failed_token_request_with_the_providers_reason(provider, tmp_path,
                                                                              clean_env):
    token_url = provider.url + REALM_TOKEN_PATH
    for client, secret in [(ASSETS_CLIENT_ID, "wr0ng-s3cret-1f"), ("nobody-knows-me", "x-s3cret")]:
        process, log_path = start_agent(tmp_path, clean_env, provider.url, token_url,
                                        secret=secret, client=client)
        assert process.wait(timeout=60) == 1
        log = log_path.read_text()
        assert (f"[ERROR][root] src/agent/startup_token.cpp Failed to verify token The token "
                f"request to {token_url} failed: 401 Unauthorized (unauthorized_client: Invalid "
                f"client or Invalid client credentials)") in log, log
        assert secret not in log
        assert "Retrying" not in log  # a refusal is an answer
