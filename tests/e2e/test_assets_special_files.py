"""nuv-assets create and status agree on what a file of an asset is: regular files and links to
them are uploaded and compared; a link to a folder, a dangling link, a FIFO and a folder that may
not be read are left out by both, each kind named once on standard error, so that status right
after create has nothing to save and neither command waits on the FIFO."""
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import ASSETS_TOKEN as TOKEN
from conftest import NuvSim, posix_only, stored_files, write_files

NOBODY = 65534  # root reads every folder: the commands then run as this user
NO_HELPERS = "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    sim = NuvSim.for_assets(tmp_path_factory.mktemp("special"),
                            seed={"Seed/1.0/readme.txt": "seed"})
    yield sim
    sim.stop()


@pytest.fixture
def place():
    """A folder that the user running the commands may use (pytest's own temporary folders are
    root's alone), removed afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="nuv-special-files-"))
    folder.chmod(0o755)
    yield folder
    for path in folder.rglob("*"):
        if path.is_dir() and not path.is_symlink():
            path.chmod(0o755)
    shutil.rmtree(folder)


def run_as_user(assets_cli_path, place, *args):
    """nuv-assets with a home below `place`, as NOBODY when the tests run as root."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(place / "home"),
           "XDG_CACHE_HOME": str(place / "cache"), "NUV_TOKEN": TOKEN}
    (place / "home").mkdir(exist_ok=True)
    drop = {}
    if os.geteuid() == 0:
        for path in [place, *place.rglob("*")]:
            os.lchown(path, NOBODY, NOBODY)
        drop = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    return subprocess.run([str(assets_cli_path), *map(str, args)], env=env, capture_output=True,
                          timeout=60, **drop)


@posix_only("a FIFO, file modes and the commands run as another user")
def test_create_then_status_has_nothing_to_save(assets_cli_path, server, place):
    assets = place / "assets"
    folder = write_files(assets / "Odd", {
        "SuiteInfo": NO_HELPERS, "Scripts/Main.script": "put 1", "data.txt": "data",
        "locked/secret.txt": "not for the asset"})
    (folder / "to_data").symlink_to("data.txt")          # a link to a file: part of the asset
    (folder / "to_scripts").symlink_to("Scripts")         # a link to a folder: not
    (folder / "dangling").symlink_to("nowhere")           # leads nowhere: not
    os.mkfifo(folder / "pipe")                            # nobody writes to it: never opened
    (folder / "locked").chmod(0)
    left_out = ["Leaving out 2 symbolic links that do not lead to a file",
                "Leaving out 1 FIFO",
                f"Leaving out 1 unreadable folder: {folder / 'locked'}"]

    created = run_as_user(assets_cli_path, place, "--server", server.url, "--retries", "0",
                          "create", folder)
    assert created.returncode == 0, created.stderr
    assert created.stderr.decode().splitlines() == left_out
    stored = stored_files(server, "Odd", "version-1")
    assert sorted(stored) == [".vamignore", "Scripts/Main.script", "SuiteInfo", "data.txt",
                              "to_data"]
    assert stored["to_data"] == b"data"

    status = run_as_user(assets_cli_path, place, "--server", server.url, "--retries", "0",
                         "status", "Odd", assets)
    assert status.returncode == 0, status.stderr
    assert status.stdout.decode() == (
        "nothing to save: the folder matches the latest version of Odd\n")
    assert status.stderr.decode().splitlines() == left_out
    # Nothing was taken away or replaced.
    assert stat.S_ISFIFO((folder / "pipe").lstat().st_mode)
    assert os.readlink(folder / "dangling") == "nowhere"
