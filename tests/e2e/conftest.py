"""Shared fixtures of the end-to-end tests: the built binary, free ports, and simulator processes."""
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
AGENT = ROOT / "build" / "nuv-agent"
SIM_DIR = ROOT / "tools" / "sim"
PYTHON = "/usr/bin/python3"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


@pytest.fixture
def agent_path() -> Path:
    if not AGENT.exists():
        pytest.fail(f"{AGENT} is not built")
    return AGENT


@pytest.fixture
def clean_env(tmp_path):
    """An environment without the agent's own variables, logging into the test's folder."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NUV_", "VORLANDRIVE_", "AGENT_", "KEYCLOAK_", "JWT_"))}
    env["HOME"] = str(tmp_path / "home")
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    (tmp_path / "home").mkdir(exist_ok=True)
    return env


def start_process(args, env=None, cwd=None) -> subprocess.Popen:
    return subprocess.Popen([str(a) for a in args], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


ASSETS_CLI = ROOT / "build" / "nuv-assets"


@pytest.fixture
def assets_cli_path() -> Path:
    """The built nuv-assets; NUV_ASSETS_CLI names the binary of another build folder."""
    path = Path(os.environ.get("NUV_ASSETS_CLI", ASSETS_CLI))
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return path
