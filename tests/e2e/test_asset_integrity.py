"""An asset folder never lies, whatever happens to a download: `nuv-assets download` (and the
agent's download action) against the simulated asset manager while the process is killed, a
second writer comes along, links are planted in the folder, the file area answers with wrong
bodies, the disk fills up, or a folder stands where a file belongs.

What every case checks, from the outside:
- a file reaches its final name only complete and verified: every file under a final name holds
  the bytes of one of the versions involved, never a cut or foreign body;
- `.vam/index.json` names a version only when the folder holds exactly that version; until then
  `.vam/pending-index.json` marks the download unfinished, and authoring commands refuse it;
- temporary files (hidden, named ".nuv-tmp-...") never outlive a finished download;
- one writer per asset folder; nothing is ever written outside the assets folder.
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (ASSETS_TOKEN, TOKEN, UNDER_WINE, Agent, NuvSim,  # noqa: E402
                      as_posix_text, registered)

TEMP_PREFIX = ".nuv-tmp-"
UNFINISHED = "unfinished download"
NO_HELPERS = "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n"
GENERIC = '{"asset_type": "Generic"}'


def sha1(data):
    return hashlib.sha1(data).hexdigest()


# ---- the versions ------------------------------------------------------------------------------

def big_versions():
    """Big v1 (2,000 small files in 20 folders) and v2: every other file changed, a third of
    those to another size, 20 files deleted and 20 added."""
    v1, v2 = {}, {}
    for n in range(2000):
        path = f"d{n % 20:02d}/f{n:04d}.txt"
        v1[path] = f"{n:04d} v1 ".encode() * (10 + n % 30)
        if n % 100 == 1:
            continue                                    # deleted in v2
        if n % 2 == 0:
            repeat = 10 + n % 30 + (25 if n % 3 == 0 else 0)
            v2[path] = f"{n:04d} v2 ".encode() * repeat  # same size unless n % 3 == 0
        else:
            v2[path] = v1[path]
    for n in range(20):
        v2[f"new/g{n:02d}.txt"] = f"added {n} ".encode() * 40
    return v1, v2


BIG_V1, BIG_V2 = big_versions()
SLOW_V1 = {"big.bin": b"1" * 65536, "small.txt": b"one"}
SLOW_V2 = {"big.bin": b"2" * 65536, "small.txt": b"two"}
LINKED = {"SuiteInfo": NO_HELPERS, "Scripts/Login.script": "login", "top.txt": "top",
          "data/inner/file.txt": "inner"}
BODY_V1 = {"f.bin": b"a" * 1000, "other.txt": b"other"}
BODY_V2 = {"f.bin": b"b" * 1000, "other.txt": b"other"}
FULL_V1 = {"same1.bin": b"s" * 65536, "same2.bin": b"t" * 65536,
           "mod1.bin": b"m" * 65536, "mod2.bin": b"n" * 65536}
FULL_V2 = {**FULL_V1, "mod1.bin": b"M" * 65536, "mod2.bin": b"N" * 65536,
           **{f"large{n}.bin": bytes([65 + n]) * (1 << 20) for n in range(3)}}
WAY = {".vamignore": "**/*.keep\n.vam/", "x/y.txt": "the file", "other.txt": "other"}


def seed_of(asset, versions, asset_type=GENERIC):
    seed = {f"{asset}/asset.json": asset_type}
    for version, files in versions.items():
        seed.update({f"{asset}/{version}/{path}": content for path, content in files.items()})
    return seed


SEED = {**seed_of("Big", {"v1": BIG_V1, "v2": BIG_V2}),
        **seed_of("Slow", {"v1": SLOW_V1, "v2": SLOW_V2}),
        **seed_of("Linked", {"v1": LINKED}, '{"asset_type": "VLF Suite"}'),
        **seed_of("Body", {"v1": BODY_V1, "v2": BODY_V2}),
        **seed_of("Full", {"v1": FULL_V1, "v2": FULL_V2}),
        **seed_of("Way", {"v1": WAY})}


@pytest.fixture(scope="module")
def module_sim(tmp_path_factory):
    server = NuvSim.for_assets(tmp_path_factory.mktemp("integrity"), seed=SEED)
    yield server
    server.stop()


@pytest.fixture
def vam(module_sim):
    """The simulated asset manager, its switches back to their start after the test."""
    yield module_sim
    module_sim.assets.reset()


# ---- helpers -----------------------------------------------------------------------------------

def run_cli(nuv_assets, sim, *args):
    return nuv_assets("--server", sim.url, "--retries", "0", *args, NUV_TOKEN=ASSETS_TOKEN)


def start_cli(assets_cli_path, clean_env, url, token, *args):
    return subprocess.Popen([str(assets_cli_path), "--server", url, "--retries", "0",
                             *map(str, args)], env=dict(clean_env, NUV_TOKEN=token),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process, timeout=60):
    """Exit status and standard error of a started command."""
    try:
        _, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
    return process.returncode, err.decode(errors="replace")


def index_of(sim, asset, version):
    """(version URL, {local path: (size, SHA-1)}) as the simulator's own index gives them."""
    index = sim.assets.rest(f"/assets/{asset}/versions/{version}/index")
    return index["version_url"], {e["local_path"]: (e["size"], e["checksum"])
                                  for e in index["entries"]}


def final_files(asset_dir):
    """{"/" path: bytes} of the files under their final names: not in .vam, not temporary."""
    found = {}
    for root, dirs, names in os.walk(asset_dir):
        dirs[:] = [d for d in dirs if not (root == str(asset_dir) and d == ".vam")]
        for name in names:
            path = Path(root, name)
            if not name.startswith(TEMP_PREFIX) and path.is_file() and not path.is_symlink():
                found[path.relative_to(asset_dir).as_posix()] = path.read_bytes()
    return found


def temporary_files(folder):
    return sorted(str(p) for p in Path(folder).rglob(TEMP_PREFIX + "*"))


def digests(files):
    return {path: (len(content), sha1(content)) for path, content in files.items()}


def index_url(asset_dir):
    return json.loads((asset_dir / ".vam" / "index.json").read_text())["version_url"]


def unfinished(asset_dir):
    return (asset_dir / ".vam" / "pending-index.json").exists()


def snapshot(folder):
    """Everything below `folder` without following links: {path: bytes, "<dir>" or link text}."""
    found = {".": "<dir>"}
    for root, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = Path(root, name)
            key = path.relative_to(folder).as_posix()
            if path.is_symlink():
                found[key] = "-> " + os.readlink(path)
            elif path.is_dir():
                found[key] = "<dir>"
            else:
                found[key] = path.read_bytes()
    return found


def wait_for(predicate, process, timeout=30, what="the moment the test waits for"):
    """Polls `predicate` until it holds; fails when the process ended first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert process.poll() is None, f"the download ended before {what}"
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


# ---- kill -9 in the middle, again and again ------------------------------------------------------

def check_after_kill(nuv_assets, vam, asset_dir, v1, v2, moment):
    """The folder reads as v1, as v2, or as an unfinished download that authoring refuses."""
    url = index_url(asset_dir)
    assert url in (v1[0], v2[0]), f"killed {moment}: index.json names {url}"
    files = digests(final_files(asset_dir))
    foreign = {p for p, d in files.items() if d not in (v1[1].get(p), v2[1].get(p))}
    assert not foreign, f"killed {moment}: files of neither version: {sorted(foreign)[:5]}"
    if url == v2[0]:
        assert files == v2[1], f"killed {moment}: index.json names v2 before the folder holds it"
        assert not unfinished(asset_dir)
    elif not unfinished(asset_dir):
        assert files == v1[1], f"killed {moment}: the folder left v1 without a pending index"
    else:
        requests_before = vam.assets.stats()["requests"]
        for command in ("lock", "save", "current", "status"):
            done = run_cli(nuv_assets, vam, command, "Big", asset_dir.parent)
            err = done.stderr.decode()
            assert done.returncode == 1 and UNFINISHED in err, (moment, command, err)
        after = vam.assets.stats()["requests"]
        assert not [k for k in after if k.startswith(("POST", "PUT", "DELETE"))
                    and after[k] != requests_before.get(k)], "an authoring request went out"


# When to kill, in each round: once the index was asked for, or once this share of the files
# still to fetch were asked for (shares that leave a good part still to come, so that the kill
# lands before the download ends however the rounds before it shrank the work).
KILL_POINTS = [("index", 0), ("files", 0.02), ("files", 0.3), ("files", 0.6), ("files", 0.3)]


def test_kill_9_during_a_download_never_leaves_a_lying_folder(
        nuv_assets, assets_cli_path, clean_env, vam, tmp_path):
    assets = tmp_path / "assets"
    asset_dir = assets / "Big"
    first = run_cli(nuv_assets, vam, "download", assets, "Big", "v1")
    assert first.returncode == 0, first.stderr.decode()
    v1, v2 = index_of(vam, "Big", "v1"), index_of(vam, "Big", "v2")
    assert digests(final_files(asset_dir)) == v1[1]
    # Bodies in pieces of 256 bytes a few milliseconds apart: a round lasts long enough to be
    # caught at each of its moments.
    vam.assets.switch(slow_body={"chunk": 256, "delay": 0.01})
    index_route = "GET /assets/{name}/versions/{version}/index"
    for kind, share in KILL_POINTS:
        held = digests(final_files(asset_dir))
        to_fetch = sum(1 for p, d in v2[1].items() if held.get(p) != d)
        before = vam.assets.stats()
        process = start_cli(assets_cli_path, clean_env, vam.url, ASSETS_TOKEN,
                            "download", assets, "Big", "v2")
        if kind == "index":
            def reached():
                return vam.assets.stats()["requests"].get(index_route, 0) > \
                    before["requests"].get(index_route, 0)
        else:
            def reached():
                done = (vam.assets.stats()["file_transfers"]["total"]
                        - before["file_transfers"]["total"])
                return done >= max(1, int(share * to_fetch))
        try:
            wait_for(reached, process, what=f"the kill point {kind} {share}")
        finally:
            process.send_signal(signal.SIGKILL)
            status, _ = finish(process)
        assert status == -signal.SIGKILL
        check_after_kill(nuv_assets, vam, asset_dir, v1, v2,
                         "after the index" if kind == "index" else
                         f"after {share:.0%} of {to_fetch} files")
    with pytest.raises(urllib.error.HTTPError) as no_lock:
        vam.assets.rest("/assets/Big/lock")
    assert no_lock.value.code == 404

    vam.assets.switch(slow_body=None)
    last = run_cli(nuv_assets, vam, "download", assets, "Big", "v2")
    assert last.returncode == 0, last.stderr.decode()
    assert temporary_files(assets) == []
    assert not unfinished(asset_dir)
    assert index_url(asset_dir) == v2[0]
    got = final_files(asset_dir)
    assert got.pop(".vamignore") == b".vam/"
    assert got == BIG_V2


# ---- two writers -------------------------------------------------------------------------------

def transfer_seen(sim, path_end, start=0):
    def seen():
        entries, _ = sim.assets.requests_since(start)
        return any(e["area"] == "files" and e["path"].endswith(path_end) for e in entries)
    return seen


def assert_holds(asset_dir, files):
    got = final_files(asset_dir)
    got.pop(".vamignore", None)
    assert got == files
    assert not unfinished(asset_dir)


def test_a_second_download_into_a_folder_in_use_fails_at_once(
        nuv_assets, assets_cli_path, clean_env, vam, tmp_path):
    assets = tmp_path / "assets"
    _, start = vam.assets.requests_since(0)
    vam.assets.switch(slow_body={"chunk": 1024, "delay": 0.05})     # big.bin takes about 3 s
    first = start_cli(assets_cli_path, clean_env, vam.url, ASSETS_TOKEN,
                      "download", assets, "Slow", "v1")
    try:
        wait_for(transfer_seen(vam, "/big.bin", start), first,
                 what="the first download's transfer")
        second = run_cli(nuv_assets, vam, "download", assets, "Slow", "v2")
        assert first.poll() is None, "the second download waited for the first"
    finally:
        status, err = finish(first)
    assert status == 0, err
    message = as_posix_text(second.stderr.decode())
    assert second.returncode == 1, message
    assert "in use" in message and str(assets / "Slow") in message, message
    assert index_url(assets / "Slow") == index_of(vam, "Slow", "v1")[0]
    assert_holds(assets / "Slow", SLOW_V1)


def test_the_agent_reports_a_folder_in_use_by_the_cli(assets_cli_path, agent_path, clean_env,
                                                      tmp_path):
    seed = tmp_path / "seed"
    for name, content in seed_of("Slow", {"v1": SLOW_V1, "v2": SLOW_V2}).items():
        (seed / name).parent.mkdir(parents=True, exist_ok=True)
        (seed / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    sim = NuvSim(tmp_path, "--assets-seed", seed, "--assets-slow-body", "1024:0.05")
    agent, cli = None, None
    try:
        agent = Agent(tmp_path, clean_env, sim)
        sim.link.wait_for(registered)
        assets = tmp_path / "assets"
        cli = start_cli(assets_cli_path, clean_env, sim.url, TOKEN, "download", assets, "Slow",
                        "v1")
        wait_for(transfer_seen(sim, "/big.bin"), cli, what="the CLI's transfer")
        version_id = sim.assets.rest("/assets/Slow/versions/v2")["url"].rsplit("/", 1)[1]
        reply = sim.link.send({"action": "download_asset", "vorlanDriveMsgIdent": 1,
                          "arg": {"path": str(assets), "version_id": version_id}})
        assert reply["msg"]["status"] == 1
        deadline = time.monotonic() + 30
        while True:
            progress = sim.link.send({"action": "download_asset_progress",
                                      "vorlanDriveMsgIdent": 2})["msg"]
            if progress["status"] != 1 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        assert cli.poll() is None, "the agent's download waited for the CLI's"
        assert progress["status"] == 3, progress
        assert "in use" in progress["error_message"], progress
        status, err = finish(cli)
        assert status == 0, err
        assert_holds(assets / "Slow", SLOW_V1)
    finally:
        if cli is not None and cli.poll() is None:
            finish(cli, timeout=1)
        if agent is not None:
            agent.stop()
        sim.stop()


# ---- planted links -----------------------------------------------------------------------------

def plant(asset_dir, name, outside):
    """Replaces `name` in the asset folder by a link to a file or folder outside it that holds
    what a write through the link would change."""
    path = asset_dir / name
    if name in (".vam", "data"):
        target = outside / name.lstrip(".")
        shutil.move(str(path), str(target))
        if name == "data":
            (target / "inner" / "file.txt").write_text("outside, not the asset's")
            (target / "keep.txt").write_text("keep me")
    else:
        target = outside / (name + ".outside")
        target.write_text("outside bytes")
        path.unlink()
    os.symlink(target, path)


# Wine's RemoveDirectoryW, given a POSIX link to a folder, removes the folder it leads to (or
# fails when that holds files) instead of the link: the link in place of .vam cannot be replaced.
WINE_REMOVES_THE_TARGET = pytest.mark.skipif(
    UNDER_WINE, reason="Wine removes the folder a link leads to rather than the link")


@pytest.mark.parametrize("name", [pytest.param(".vam", marks=WINE_REMOVES_THE_TARGET),
                                  ".vamignore", "SuiteInfo", "top.txt", "data"])
def test_a_planted_link_is_never_written_through(nuv_assets, vam, tmp_path, name):
    assets, outside = tmp_path / "assets", tmp_path / "outside"
    outside.mkdir()
    asset_dir = assets / "Linked"
    assert run_cli(nuv_assets, vam, "download", assets, "Linked").returncode == 0
    plant(asset_dir, name, outside)
    before = snapshot(outside)

    done = run_cli(nuv_assets, vam, "download", assets, "Linked")
    err = as_posix_text(done.stderr.decode())
    assert snapshot(outside) == before
    path = asset_dir / name
    if name == "data":
        assert done.returncode == 1, err
        assert "data/inner/file.txt" in err or str(path) in err, err
        assert path.is_symlink()
        return
    if name == "top.txt" and done.returncode == 1:
        assert "top.txt" in err, err      # refused rather than replaced: named
        return
    assert done.returncode == 0, err
    assert not path.is_symlink()
    if name == ".vam":
        assert path.is_dir() and index_url(asset_dir) == index_of(vam, "Linked", "v1")[0]
    elif name == ".vamignore":
        assert path.read_text() == "*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/"
    elif name == "SuiteInfo":
        assert "helperSuitesInfo" in path.read_text(encoding="utf-8-sig")
    else:
        assert path.read_text() == "top"


# ---- wrong bodies and a full disk --------------------------------------------------------------

@pytest.mark.parametrize("switch", [
    {"long_body": {"f.bin": 8 << 20}}, {"cut_body": ["f.bin"]}, {"wrong_body": ["f.bin"]},
], ids=["longer than the index says", "cut short", "wrong content"])
def test_a_wrong_body_fails_and_keeps_the_old_file(nuv_assets, vam, tmp_path, switch):
    assets = tmp_path / "assets"
    assert run_cli(nuv_assets, vam, "download", assets, "Body", "v1").returncode == 0
    vam.assets.switch(**switch)
    done = run_cli(nuv_assets, vam, "download", assets, "Body", "v2")
    err = done.stderr.decode()
    assert done.returncode == 1 and "f.bin" in err, err
    assert (assets / "Body" / "f.bin").read_bytes() == BODY_V1["f.bin"]
    assert index_url(assets / "Body") == index_of(vam, "Body", "v1")[0]
    assert temporary_files(assets) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs, unmounted after the test."""
    mount_point = tmp_path / "assets"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True, timeout=30)


def test_a_full_disk_fails_clearly_and_corrupts_nothing(nuv_assets, vam, small_disk):
    asset_dir = small_disk / "Full"
    assert run_cli(nuv_assets, vam, "download", small_disk, "Full", "v1").returncode == 0
    done = run_cli(nuv_assets, vam, "download", small_disk, "Full", "v2")
    err = done.stderr.decode()
    assert done.returncode == 1 and "No space left on device" in err, err
    got = final_files(asset_dir)
    for path in ("same1.bin", "same2.bin"):
        assert got[path] == FULL_V1[path]
    for path, content in got.items():
        assert content in (FULL_V1.get(path), FULL_V2.get(path), b".vam/"), path
    assert index_url(asset_dir) == index_of(vam, "Full", "v1")[0]
    assert temporary_files(small_disk) == []


# ---- a folder where a file belongs -------------------------------------------------------------

@pytest.mark.parametrize("inside, options, repaired", [
    (["a/b/", "c/"], [], True),                      # only empty folders: removed, file written
    (["notes.keep"], [], False),                     # a file the ignore rules keep
    (["mine.txt"], ["--no-overwrite"], False),       # a file that overwrite off keeps
], ids=["empty folders", "ignored file", "no overwrite"])
def test_a_folder_in_place_of_a_file(nuv_assets, vam, tmp_path, inside, options, repaired):
    assets = tmp_path / "assets"
    assert run_cli(nuv_assets, vam, "download", assets, "Way").returncode == 0
    wanted = assets / "Way" / "x" / "y.txt"
    wanted.unlink()
    for name in inside:
        if name.endswith("/"):
            (wanted / name).mkdir(parents=True)
        else:
            wanted.mkdir(exist_ok=True)
            (wanted / name).write_text("local data")

    done = run_cli(nuv_assets, vam, "download", *options, assets, "Way")
    err = done.stderr.decode()
    if repaired:
        assert done.returncode == 0, err
        assert wanted.read_text() == "the file"
    else:
        assert done.returncode == 1 and "x/y.txt" in err, err
        assert (wanted / inside[0]).read_text() == "local data"
    assert temporary_files(assets) == []
