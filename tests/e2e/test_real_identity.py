"""The agent's identity against a real OpenID provider (npm oidc-provider, peers/oidc): the
client-credentials grant, the server's check of the token (the simulated server trusts the
provider's key set, as the NUV server trusts its Keycloak), renewal, refusals and key rotation."""
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (AgentServer, LoggedAgent, NuvSim, free_port, registered,  # noqa: E402
                      wait_until, write_files)
from peers.oidc_provider import OidcProvider  # noqa: E402

CLIENTS = {"agent-a": "a-s3cret-value-17", "agent-b": "b-s3cret-value-29"}
SEED = {"Main/1/Scripts/Login.script": "put 1",
        "Main/1/SuiteInfo": "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n",
        "Main/asset.json": '{"asset_type": "VLF Suite"}'}
# oidc-provider issues tokens for whole seconds from the second of the grant, so a lifetime of
# 1 s can end a few milliseconds after the grant; 2 s is the shortest that always outlives the
# agent's start-up check.
SHORTEST_TTL = 2


def agent_environment(clean_env, client_id, secret):
    return dict(clean_env, NUV_AGENT_CLIENT_ID=client_id, NUV_AGENT_CLIENT_SECRET=secret,
                NUV_VLF_CLIENT_ID="vlf", NUV_VLF_CLIENT_SECRET="vlf-secret", NUV_EXEC_ENV_ID="7",
                AGENT_LOG_LEVEL="DEBUG")


def agent_args(agent_path, folder, sim_port, provider, name):
    drive = folder / "runscript"
    drive.write_text("#!/bin/sh\n")
    drive.chmod(0o755)
    return [str(agent_path), "--server", f"http://127.0.0.1:{sim_port}", "--name", name,
            "-e", str(drive), "--no-start-vlf", "--token-url", provider.token_url,
            "--port", str(free_port()), "--suite-root-folder", str(folder)]


class RunningAgent(LoggedAgent):
    """The built agent in its default (Keycloak) mode, logging at DEBUG into agent.log."""

    def __init__(self, agent_path, folder, env, sim, provider, client_id):
        super().__init__(folder)
        self.start(agent_args(agent_path, folder, sim.port, provider, client_id),
                   agent_environment(env, client_id, CLIENTS[client_id]))


class ProviderAgent(AgentServer):
    """A simulated server that trusts `provider`'s key set, seeded with one suite, and an agent
    of `client_id` registered with it; `download` fetches the suite through the agent."""

    def __init__(self, folder, clean_env, agent_path, provider, client_id):
        folder.mkdir()
        seed = write_files(folder / "seed", SEED)
        self.sim = NuvSim(folder, "--trust-jwks", provider.certs_url, "--assets-seed", seed)
        try:
            self.agent = RunningAgent(agent_path, folder, clean_env, self.sim, provider, client_id)
        except BaseException:
            self.sim.stop()
            raise
        self.suites = folder / "suites"
        self.ident = 100

    def wait_registered(self):
        self.sim.link.wait_for(registered)

    def download(self):
        version_id = self.sim.assets.rest("/assets/Main/latest_version")["url"].rsplit("/", 1)[1]
        return self.action("download_asset", path=str(self.suites), version_id=version_id)

    def downloaded(self):
        done = self.settled()
        assert done["status"] == 2 and done["error_message"] is None, done
        assert (self.suites / "Main" / "Scripts" / "Login.script").read_text() == "put 1"

    def trusted(self):
        """What the server saw of the provider's tokens: key set fetches, tokens accepted per
        client and kid, tokens refused."""
        return self.sim.identity.trusted()

    def registrations(self):
        return self.sim.link.status()["registrations"]


@pytest.fixture
def peers(tmp_path, clean_env, agent_path):
    """provider(ttl=...) starts the OpenID provider; server(provider, client_id) a simulated
    server trusting it with a registering agent of that client."""
    started = []

    def provider(ttl=300):
        running = OidcProvider(tmp_path, CLIENTS, ttl=ttl)
        started.append(running)
        return running

    def server(running_provider, client_id):
        running = ProviderAgent(tmp_path / client_id, clean_env, agent_path, running_provider,
                                client_id)
        started.append(running)
        return running

    yield provider, server
    for thing in reversed(started):
        thing.stop()


def test_grant_registration_and_token_reuse(peers):
    make_provider, make_server = peers
    provider = make_provider()
    server = make_server(provider, "agent-a")
    server.wait_registered()
    log = server.agent.text()
    assert "Token verified" in log
    assert CLIENTS["agent-a"] not in log
    # The provider lists an EC key before its RSA key: the server took the key by kid.
    assert provider.state()["published_kids"] == ["ec-1", "rsa-1"]
    assert server.trusted()["accepted"] == {"agent-a": {"rsa-1": 1}}

    server.download()
    server.downloaded()
    # The asset manager's calls carried the same token: one grant, many accepted calls.
    assert provider.state()["granted"] == {"agent-a": 1}
    trusted = server.trusted()
    assert trusted["accepted"]["agent-a"]["rsa-1"] > 1
    assert trusted["refused"] == 0


def test_two_agents_at_once(peers):
    make_provider, make_server = peers
    provider = make_provider()
    servers = {client: make_server(provider, client) for client in ("agent-a", "agent-b")}
    for server in servers.values():
        server.wait_registered()
    for server in servers.values():
        server.download()
    for client, server in servers.items():
        server.downloaded()
        assert set(server.trusted()["accepted"]) == {client}
    assert provider.state()["granted"] == {"agent-a": 1, "agent-b": 1}


def test_a_token_that_expires_is_renewed(peers):
    make_provider, make_server = peers
    provider = make_provider(ttl=SHORTEST_TTL)
    server = make_server(provider, "agent-a")
    server.wait_registered()
    grants_at_start = provider.state()["granted"]["agent-a"]
    # Every token of the start-up was issued before the registration: wait until all have
    # expired, so that a token kept too long would be refused by the server.
    expired = time.time() + SHORTEST_TTL + 1
    wait_until(lambda: time.time() > expired, timeout=SHORTEST_TTL + 5, what="token expiry")

    server.download()
    server.downloaded()
    assert provider.state()["granted"]["agent-a"] > grants_at_start
    assert server.trusted()["refused"] == 0


@pytest.mark.parametrize("client_id, secret", [
    ("agent-a", "not-the-secret-41"),
    ("unknown-client", "any-secret-53"),
])
def test_refused_credentials_end_start_up_with_the_providers_error(
        tmp_path, clean_env, agent_path, nuv_sim, client_id, secret):
    provider = OidcProvider(tmp_path, CLIENTS)
    try:
        sim = nuv_sim("--trust-jwks", provider.certs_url)
        started = time.monotonic()
        done = subprocess.run(agent_args(agent_path, tmp_path, sim.port, provider, "lab"),
                              env=agent_environment(clean_env, client_id, secret),
                              capture_output=True, text=True, timeout=60)
        elapsed = time.monotonic() - started
        log = done.stdout + done.stderr
        assert done.returncode == 1, log
        # The provider's own words reach the operator: its "error" and "error_description".
        assert "invalid_client" in log, log
        assert "client authentication failed" in log, log
        assert "Token verified" not in log
        assert secret not in log
        # A refusal is an answer: asked once, not retried.
        assert provider.state()["refused"] == {client_id: 1}
        assert elapsed < 10
    finally:
        provider.stop()


def test_rotation_keeps_the_token_in_hand_valid(peers):
    # The provider starts signing with a new key and still publishes the old one, as a rotation
    # at a real provider goes: the agent keeps its token (renewed only near its expiry) and the
    # server still verifies it.
    make_provider, make_server = peers
    provider = make_provider()
    server = make_server(provider, "agent-a")
    server.wait_registered()
    assert provider.rotate()["signing_kid"] == "rsa-2"

    server.download()
    server.downloaded()
    assert provider.state()["granted"] == {"agent-a": 1}
    assert set(server.trusted()["accepted"]["agent-a"]) == {"rsa-1"}


def test_tokens_granted_after_a_rotation_carry_the_new_key(peers):
    # Short-lived tokens: each call after the rotation is a new grant, signed with the new key,
    # which the server finds by fetching the key set again; once the old key is withdrawn the
    # agent goes on without a restart or a new registration.
    make_provider, make_server = peers
    provider = make_provider(ttl=SHORTEST_TTL)
    server = make_server(provider, "agent-a")
    server.wait_registered()
    fetches_before = server.trusted()["fetches"]

    assert provider.rotate()["published_kids"] == ["ec-1", "rsa-2", "rsa-1"]
    server.download()
    server.downloaded()
    trusted = server.trusted()
    assert trusted["accepted"]["agent-a"].get("rsa-2", 0) > 0
    assert trusted["fetches"] == fetches_before + 1

    assert provider.rotate()["published_kids"] == ["ec-1", "rsa-2"]
    accepted_before = trusted["accepted"]["agent-a"]["rsa-2"]
    server.download()
    server.downloaded()
    trusted = server.trusted()
    assert trusted["accepted"]["agent-a"]["rsa-2"] > accepted_before
    assert trusted["refused"] == 0
    assert server.registrations() == 1
