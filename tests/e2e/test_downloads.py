"""Suite downloads through the websocket: the agent against the simulated server and its asset
manager. The server asks for a version, watches the progress and may cancel; the folders must end
equal to the version, or the status must say why not."""
import json
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import AgentServer, posix_only  # noqa: E402

SUITE_INFO = ('{\n\thelperSuitesInfo = (\n\t\t{\n\t\t\tfilePath = "/authoring/place/Lib";\n\t\t}\n'
              '\t);\n\thelpedSuitesInfo = ();\n}\n')


def write_seed(root):
    files = {
        "Main/1/Scripts/Login.script": "put 1",
        "Main/1/SuiteInfo": SUITE_INFO,
        "Main/1/big.bin": "m" * 400,
        "Main/asset.json": json.dumps({"asset_type": "VLF Suite",
                                       "dependencies": {"1": [["Lib", "1.0"]]}}),
        "Lib/1.0/Scripts/Helper.script": "put 2",
        "Lib/1.0/SuiteInfo": "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n",
        "Lib/asset.json": json.dumps({"asset_type": "VLF Suite"}),
    }
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


class Server(AgentServer):
    """The simulated server with a registered agent, and the download actions as the server
    sends them."""

    def __init__(self, tmp_path, clean_env):
        super().__init__(tmp_path, clean_env, write_seed(tmp_path / "seed"))

    def version_id(self, asset="Main"):
        return self.sim.assets.rest(f"/assets/{asset}/latest_version")["url"].rsplit("/", 1)[1]

    def download(self):
        return self.action("download_asset", path=str(self.suites), version_id=self.version_id())


@pytest.fixture
def server(tmp_path, clean_env, agent_path):
    running = Server(tmp_path, clean_env)
    yield running
    running.stop()


def test_suite_with_its_helper_downloads_and_repairs(server):
    assert server.download() == {"status": 1, "error_message": None, "version": None}
    done = server.settled()
    assert done["status"] == 2 and done["error_message"] is None
    assert done["version"]["name"] == "1" and done["version"]["asset"]["name"] == "Main"
    main, lib = server.suites / "Main", server.suites / "Lib"
    assert (main / "Scripts" / "Login.script").read_text() == "put 1"
    assert (lib / "Scripts" / "Helper.script").read_text() == "put 2"
    assert (main / ".vam" / "index.json").is_file()
    # The helper suite path now names the downloaded sibling, with "/" separators.
    assert f'filePath = "{lib.as_posix()}"' in (main / "SuiteInfo").read_text(encoding="utf-8-sig")

    (main / "Scripts" / "Login.script").write_text("edited")
    (main / "Scripts" / "Extra.script").write_text("local addition")
    (lib / "Scripts" / "Helper.script").unlink()
    server.download()
    assert server.settled()["status"] == 2
    assert (main / "Scripts" / "Login.script").read_text() == "put 1"
    assert not (main / "Scripts" / "Extra.script").exists()
    assert (lib / "Scripts" / "Helper.script").read_text() == "put 2"


def test_cancel_mid_way_then_repair(server):
    server.sim.assets.switch(slow_body={"chunk": 10, "delay": 0.05})
    server.download()
    assert server.action("cancel_download_asset") == {"status": 4, "error_message": None,
                                                      "version": None}
    assert server.action("download_asset_progress")["status"] == 4
    server.sim.assets.switch(slow_body=None)
    server.download()
    assert server.settled()["status"] == 2
    assert (server.suites / "Main" / "big.bin").read_text() == "m" * 400


@posix_only("Wine turns SIGTERM into a kill")
def test_a_stop_signal_cancels_a_running_download(server):
    # Every body in pieces of 10 bytes, 30 s apart: only a cancel that gives up the request in
    # hand (the ignore rules, a REST call) ends this download within the test.
    server.sim.assets.switch(slow_body={"chunk": 10, "delay": 30})
    server.download()
    server.agent.proc.send_signal(signal.SIGTERM)
    assert server.agent.proc.wait(30) == 0
    log = server.agent.text()
    assert "Download cancelled" in log
    assert log.rstrip("\n").splitlines()[-1].endswith("Agent stopped by SIGTERM")
    # The file being written is never left half-written under its own name.
    assert not (server.suites / "Main" / "big.bin").exists()


def test_failures_end_in_a_clear_status(server):
    server.sim.assets.switch(missing_files=["Scripts/Helper.script"])
    server.download()
    failed = server.settled()
    assert failed["status"] == 3
    assert failed["error_message"] == (
        "Failed to download Scripts/Helper.script of asset Lib (status code: 404)")
    assert failed["version"] is None

    server.sim.assets.switch(missing_files=[])
    server.action("download_asset", path=str(server.suites), version_id=None)
    assert server.settled()["error_message"] == "asset_name and version_id cannot both be None"
    # A message without the folder gets no reply, and the agent goes on.
    assert server.sim.link.send({"action": "download_asset", "arg": {"version_id": "x"},
                                 "vorlanDriveMsgIdent": 7}, timeout=1) is None
    assert server.action("download_asset_progress")["status"] == 3
