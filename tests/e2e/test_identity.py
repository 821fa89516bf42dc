"""The agent's start-up token checks against the simulated identity endpoints, in both modes."""
import subprocess
import time

import jwt
import pytest

from conftest import free_port


CLIENT_ID = "agent-client"
CLIENT_SECRET = "agent-s3cr3t-value"
# Start-up went past the rights check: the agent opened the link; the simulator then ends it.
REACHED_LINK = "Sending ident to server"


@pytest.fixture
def sim(nuv_sim):
    """Starts the simulator with the agent's client and extra options; gives its port."""
    def start(*options):
        return nuv_sim("--ws-error-on-register", "identity test over", *options, tokens=(),
                       clients=((CLIENT_ID, CLIENT_SECRET),)).port
    return start


@pytest.fixture
def drive_exec(tmp_path):
    path = tmp_path / "runscript"
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


def run_agent(agent_path, env, args, timeout=60):
    done = subprocess.run([str(agent_path), *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)
    return done.returncode, done.stderr


def default_mode(agent_path, clean_env, drive_exec, port, secret=CLIENT_SECRET, extra=()):
    env = dict(clean_env, NUV_AGENT_CLIENT_ID=CLIENT_ID, NUV_AGENT_CLIENT_SECRET=secret,
               NUV_VLF_CLIENT_ID="vlf", NUV_VLF_CLIENT_SECRET="vlf-secret", NUV_EXEC_ENV_ID="7")
    base = f"http://127.0.0.1:{port}"
    return run_agent(agent_path, env, [
        "--server", base, "--name", "lab", "-e", drive_exec, "--no-start-vlf",
        "--token-url", f"{base}/realms/nuv/protocol/openid-connect/token", *extra])


def compat_token(role, is_service=False):
    now = int(time.time())
    return jwt.encode({"exp": now + 600, "iat": now, "iss": "legacy",
                       "user": {"username": "u", "role": role, "is_service": is_service}},
                      "server-side-secret", algorithm="HS256")


def compat_mode(agent_path, clean_env, drive_exec, port, token, extra=()):
    return run_agent(agent_path, clean_env, [
        "--compatibility-mode", "--server", f"127.0.0.1:{port}", "--no-ssl", "--token", token,
        "-e", drive_exec, "--no-start-vlf", *extra])


def error_lines(log):
    return [line for line in log.splitlines() if "[ERROR]" in line]


def test_default_mode_obtains_and_proves_its_token(agent_path, clean_env, drive_exec, sim):
    port = sim()
    status, log = default_mode(agent_path, clean_env, drive_exec, port)
    assert f"Verifying token against server http://127.0.0.1:{port}" in log
    assert "Token verified" in log
    assert REACHED_LINK in log
    assert CLIENT_SECRET not in log
    assert status == 0


@pytest.mark.parametrize("sim_options, secret, expected", [
    (["--auth-status", "401"], CLIENT_SECRET, "TokenValidationException: Invalid token"),
    (["--auth-status", "404"], CLIENT_SECRET, "TokenValidationException: Auth endpoint not found"),
    (["--auth-status", "403"], CLIENT_SECRET, "StatusError"),
    (["--auth-status", "500"], CLIENT_SECRET, "StatusError"),
    ([], "wrong-secret", "StatusError"),
])
def test_default_mode_failures_end_with_status_1(agent_path, clean_env, drive_exec, sim,
                                                 sim_options, secret, expected):
    port = sim(*sim_options)
    status, log = default_mode(agent_path, clean_env, drive_exec, port, secret=secret)
    assert status == 1
    errors = error_lines(log)
    assert errors, log
    assert "Failed to verify token" in errors[0]
    assert expected in log
    assert "Token verified" not in log and REACHED_LINK not in log
    assert "wrong-secret" not in log and CLIENT_SECRET not in log


def test_token_check_error_line_forms(agent_path, clean_env, drive_exec, sim):
    # A refusal of the token check is logged alone; any other error carries its text.
    port = sim("--auth-status", "401")
    _, log = default_mode(agent_path, clean_env, drive_exec, port)
    assert error_lines(log)[0].endswith("Failed to verify token")
    port = sim("--auth-status", "500")
    _, log = default_mode(agent_path, clean_env, drive_exec, port)
    assert "Failed to verify token " in error_lines(log)[0]
    assert not error_lines(log)[0].endswith("Failed to verify token")


def test_unreachable_server(agent_path, clean_env, drive_exec):
    closed = free_port()
    status, log = compat_mode(agent_path, clean_env, drive_exec, closed, compat_token("Admin"))
    assert status == 1
    assert f"Unable to connect to server at http://127.0.0.1:{closed}" in log


def test_retry_auth_tries_again_after_ten_seconds(agent_path, clean_env, drive_exec, sim):
    port = sim("--auth-503", "1")
    started = time.monotonic()
    status, log = default_mode(agent_path, clean_env, drive_exec, port, extra=["--retry-auth"])
    elapsed = time.monotonic() - started
    assert len([l for l in error_lines(log) if "Failed to verify token" in l]) == 1
    assert "Retrying authorization" in log
    assert log.index("Retrying authorization") < log.index("Token verified")
    assert REACHED_LINK in log
    assert elapsed >= 10
    assert status == 0


@pytest.mark.parametrize("role, is_service, design, passes", [
    ("Admin", False, False, True),
    ("User", True, False, True),
    ("User", False, False, False),
    ("User", False, True, True),
])
def test_compatibility_mode_rights(agent_path, clean_env, drive_exec, sim, role, is_service,
                                   design, passes):
    token = compat_token(role, is_service)
    port = sim("--compat-token", token)
    status, log = compat_mode(agent_path, clean_env, drive_exec, port, token,
                              extra=["--design-mode"] if design else [])
    assert "Token verified" in log
    assert status == (0 if passes else 1)
    assert token not in log
    if passes:
        assert REACHED_LINK in log
    else:
        assert error_lines(log)[-1].endswith(
            "You need to be an administrator to use the agent in RUN mode")
        assert REACHED_LINK not in log


def test_compatibility_mode_unknown_token(agent_path, clean_env, drive_exec, sim):
    port = sim("--compat-token", compat_token("Admin"))
    status, log = compat_mode(agent_path, clean_env, drive_exec, port, compat_token("Admin") + "x")
    assert status == 1
    assert "TokenValidationException: Invalid token" in log


def test_unreadable_compatibility_token_ends_start_up(agent_path, clean_env, drive_exec, sim):
    port = sim("--compat-token", "not-a-jwt")
    status, log = compat_mode(agent_path, clean_env, drive_exec, port, "not-a-jwt")
    assert "Token verified" in log
    assert status == 1
    assert "JwtDecodeError" in log
