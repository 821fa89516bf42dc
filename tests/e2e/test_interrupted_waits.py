"""A server that answers 503 with "Retry-After: 100000" holds no program for long: the wait is cut
to its cap, and a cancel or a stop ends it within a second. nuv-assets ends at the first SIGINT
or SIGTERM with the interrupted status; the agent's cancel frees the download thread for the
next download, and a stop signal (SIGTERM; under Wine SIGINT, the console's Ctrl+C) ends the
agent at once.

Every wait below is bounded well under the capped wait (120 s), so a wait that a cancel does not
end fails the test instead of passing late."""
import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import ASSETS_TOKEN, AgentServer, NuvSim  # noqa: E402
from conftest import UNDER_WINE, posix_only, write_files  # noqa: E402

STORM = {"count": 1000, "status": 503, "retry_after": 100000}
# The agent's stop signal. Windows stops through console control events: under Wine, SIGINT
# reaches the program as the console's Ctrl+C, while SIGTERM ends it outright.
STOP = signal.SIGINT if UNDER_WINE else signal.SIGTERM
# How long a program may take to end once told to: a second for the wait, the rest margin.
END_WAIT = 10
SEED = {
    "Lib/asset.json": json.dumps({"asset_type": "Generic"}),
    "Lib/1.0/readme.txt": "lib",
}


# Under Wine the agent's log file goes to the case's folder (conftest.case_log_file).
pytestmark = pytest.mark.usefixtures("case_log_file")


def answered_503(sim, since=0, timeout=20):
    """Waits until the asset manager has answered a request with 503 (the client then waits to
    retry); gives the number of the next request."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        requests, following = sim.assets.requests_since(since)
        if any(entry.get("status") == 503 for entry in requests):
            return following
        time.sleep(0.05)
    raise AssertionError("the asset manager was never asked")


# ---- nuv-assets -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def vam(tmp_path_factory):
    server = NuvSim.for_assets(tmp_path_factory.mktemp("waits"), seed=SEED)
    yield server
    server.stop()


@pytest.fixture
def storm(vam):
    vam.assets.switch(status_storm=STORM)
    yield vam
    vam.assets.reset()


def interrupted(command, env, sim, number):
    """Runs nuv-assets, sends one `number` once it waits out a Retry-After, and gives the exit
    status and the last line of standard error."""
    running = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        answered_503(sim)
        running.send_signal(number)
        out, err = running.communicate(timeout=END_WAIT)
    finally:
        if running.poll() is None:
            running.kill()
            running.wait()
    assert out == b""
    return running.returncode, err.decode().splitlines()[-1]


@pytest.mark.parametrize("number, status", [
    (signal.SIGINT, 130),
    pytest.param(signal.SIGTERM, 143, marks=posix_only(
        "Wine turns SIGTERM into an outright kill; the SIGINT case shows the console event"))],
    ids=["SIGINT", "SIGTERM"])
def test_one_signal_ends_a_download_waiting_out_retry_after(assets_cli_path, clean_env, storm,
                                                             tmp_path, number, status):
    command = [str(assets_cli_path), "--server", storm.url, "download", str(tmp_path / "a"), "Lib"]
    assert interrupted(command, dict(clean_env, NUV_TOKEN=ASSETS_TOKEN), storm, number) == (
        status, "error: DownloadCancelledError: Download cancelled")


def test_one_signal_ends_an_upload_waiting_out_retry_after(assets_cli_path, clean_env, storm,
                                                           tmp_path):
    asset_dir = write_files(tmp_path / "Fresh", {"a.txt": "a"})
    command = [str(assets_cli_path), "--server", storm.url, "create", "--type", "Generic",
               str(asset_dir)]
    assert interrupted(command, dict(clean_env, NUV_TOKEN=ASSETS_TOKEN), storm,
                       signal.SIGINT) == (130, "error: UploadCancelledError: Upload cancelled")


# ---- the agent ---------------------------------------------------------------------------------

class Server(AgentServer):
    """The simulated server with a registered agent, and the download actions as it sends them."""

    def __init__(self, tmp_path, clean_env):
        super().__init__(tmp_path, clean_env, write_files(tmp_path / "seed", SEED))

    def storm(self, value):
        self.sim.assets.switch(status_storm=value)

    def download(self, version_id):
        return self.action("download_asset", path=str(self.suites), version_id=version_id)


@pytest.fixture
def server(tmp_path, clean_env, agent_path):
    running = Server(tmp_path, clean_env)
    yield running
    running.stop()


def lib_version_id(server):
    return server.sim.assets.rest("/assets/Lib/latest_version")["url"].rsplit("/", 1)[1]


def test_a_cancel_ends_the_wait_and_the_next_download_runs(server):
    version_id = lib_version_id(server)
    server.storm(STORM)
    server.download(version_id)
    answered_503(server.sim)
    assert server.action("cancel_download_asset")["status"] == 4
    server.storm(None)
    assert server.download(version_id)["status"] == 1
    assert server.settled(END_WAIT)["status"] == 2
    assert (server.suites / "Lib" / "readme.txt").read_text() == "lib"


def test_a_stop_signal_ends_the_agent_waiting_out_retry_after(server):
    version_id = lib_version_id(server)
    server.storm(STORM)
    server.download(version_id)
    answered_503(server.sim)
    server.agent.proc.send_signal(STOP)
    assert server.agent.proc.wait(END_WAIT) == 0
    assert server.agent.text().rstrip("\n").splitlines()[-1].endswith(
        f"Agent stopped by {STOP.name}")
