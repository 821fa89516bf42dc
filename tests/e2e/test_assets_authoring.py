"""nuv-assets authoring commands against the simulated asset manager: the life of a suite from
create to unlock and of a generic asset from create to delete, what reached the server at each
step, the local files each step leaves, both output forms, upload progress on a terminal, and how
the commands fail (exit 1 with one error line and nothing half-done, exit 2 with the usage)."""
import json
import os
import re
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import ASSETS_API as API
from conftest import ASSETS_TOKEN as TOKEN
from conftest import (UNDER_WINE, NuvSim, as_posix_text, live_redraws, posix_only,
                      run_on_terminal, stored_files, write_files)

OTHER_TOKEN = "other-user-token-8c2d"   # the simulator's user "compat:othe"
USER = "compat:" + TOKEN[:4]
# .vamignore is text written with the platform's line ends.
LINE_END = b"\r\n" if UNDER_WINE else b"\n"
# Wine shows a POSIX symbolic link to a file as the file it leads to, and the Windows programs
# cannot make a link of their own there (MinGW's libstdc++ gives ENOSYS).
NO_FILE_LINKS = pytest.mark.skipif(
    UNDER_WINE, reason="Wine shows a symbolic link to a file as a plain file")
NO_HELPERS = "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n"
# Every byte value, CR LF, a lone CR, NUL and ^Z: whatever a text-mode stream would change.
BLOB = bytes(range(256)) * 4 + b"\r\n\x00\r\x1aend"
SEED = {
    "Lib/1.0/SuiteInfo": NO_HELPERS,
    "Lib/1.0/Scripts/Helper.script": "helper",
    "Tools/t1/SuiteInfo": NO_HELPERS,
    "Other/asset.json": json.dumps({"asset_type": "Generic"}),
    "Other/o1/readme.txt": "other",
    "Held/h1/SuiteInfo": NO_HELPERS,
}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The helper suites Lib and Tools, the generic asset Other, and Held, which the other user
    holds locked."""
    sim = NuvSim.for_assets(tmp_path_factory.mktemp("authoring"), "--compat-token", OTHER_TOKEN,
                            seed=SEED)
    held = sim.assets.rest("/assets/Held")["latest_version"]["url"]
    sim.assets.rest("/assets/Held/lock", {"version_url": held}, token=OTHER_TOKEN)
    yield sim
    sim.stop()


@pytest.fixture
def faults(server):
    """The server, with its fault switches cleared after the test."""
    yield server
    server.assets.reset()


@pytest.fixture
def cli(nuv_assets, server):
    """Runs one command against the server, with no retries: a failure shows at once."""
    def run(*args):
        return nuv_assets("--server", server.url, "--retries", "0", *args, NUV_TOKEN=TOKEN)
    return run


def ok(done):
    """The standard output of a command that succeeded and wrote nothing on standard error (not a
    terminal: no progress)."""
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    return done.stdout.decode()


def failed(done):
    """The one error line of a command that failed with status 1 and printed no result."""
    assert (done.returncode, done.stdout) == (1, b""), done.stdout
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    return lines[0]


def fields(text):
    return dict(line.split(": ", 1) for line in text.splitlines())


def suite_info(*helpers):
    entries = "".join(f'\t\t{{\n\t\t\tfilePath = "/elsewhere/{name}";\n\t\t}},\n'
                      for name in helpers)
    return f"{{\n\thelperSuitesInfo = (\n{entries}\t);\n\thelpedSuitesInfo = ();\n}}\n"


def tree(folder):
    """Every file and link below `folder` by "/" path."""
    return {path.relative_to(folder).as_posix() for path in folder.rglob("*")
            if path.is_file() or path.is_symlink()}


def vam_files(asset_dir):
    """The files in .vam but the writers' lock file, which stays for the next writer."""
    return {path.name for path in (asset_dir / ".vam").iterdir()} - {"lock"}


def uploads(server, start):
    """The multipart requests since `start`: their path, and each part's name and text value
    (None for a file part)."""
    entries, _ = server.assets.requests_since(start)
    return [(e["path"], [(p["name"], p.get("value")) for p in e["parts"]])
            for e in entries if e.get("parts") is not None]


def dependency_names(server, asset, version):
    return [v["asset"]["name"] for v in server.assets.rest(f"/assets/{asset}/versions/{version}/"
                                                           "dependencies")]


def test_suite_from_create_to_unlock(cli, server, tmp_path):
    assets = tmp_path / "assets"
    main = write_files(assets / "Main", {
        "SuiteInfo": suite_info("Lib", "Tools"), "Scripts/Login.script": "put 1",
        "Data/blob.bin": BLOB, "Results/run1.log": "left out by the suite's rules"})

    _, start = server.assets.requests_since(0)
    created = fields(ok(cli("create", main)))
    assert (created["asset"], created["name"], created["user"]) == ("Main", "version-1", USER)
    assert uploads(server, start) == [(API + "/assets", [
        ("asset_name", "Main"), ("version_name", "version-1"), ("asset_type", "VLF Suite"),
        ("dependencies", "Lib|Tools"), ("asset_files_tar", None)])]
    stored = stored_files(server, "Main", "version-1")
    assert {path: stored[path] for path in ("Scripts/Login.script", "Data/blob.bin")} == {
        "Scripts/Login.script": b"put 1", "Data/blob.bin": BLOB}
    assert sorted(stored) == [".vamignore", "Data/blob.bin", "Scripts/Login.script", "SuiteInfo"]
    assert dependency_names(server, "Main", "version-1") == ["Lib", "Tools"]
    # The folder is tied to the new version; the archive is gone.
    assert vam_files(main) == {"index.json"}
    assert ok(cli("current", "Main", assets)) == created["url"] + "\n"
    assert json.loads(ok(cli("--json", "current", "Main", assets))) == {
        "current_version": created["url"]}

    lock = fields(ok(cli("lock", "Main", assets)))
    assert (lock["asset"], lock["user"], lock["expired"]) == ("Main", USER, "no")

    write_files(main, {"Scripts/Login.script": "put 2", "Scripts/New.script": "new",
                       "Results/run2.log": "ignored too"})
    (main / "Data" / "blob.bin").unlink()
    assert ok(cli("status", "Main", assets)).splitlines() == [
        "added:    Scripts/New.script",
        "modified: Scripts/Login.script",
        "deleted:  Data/blob.bin"]
    changes = {"added": ["Scripts/New.script"], "deleted": ["Data/blob.bin"],
               "modified": ["Scripts/Login.script"]}
    assert json.loads(ok(cli("--json", "status", "Main", assets))) == changes

    _, start = server.assets.requests_since(0)
    saved = fields(ok(cli("save", "Main", assets)))
    assert (saved["asset"], saved["name"]) == ("Main", "__UNPUBLISHED__")
    assert uploads(server, start) == [(API + "/assets/Main/versions",
                                       [("changes", None), ("changed_files_tar", None)])]
    # The changes record stays beside the index; the archive is gone.
    assert vam_files(main) == {"index.json", "changes.json"}
    recorded = json.loads((main / ".vam" / "changes.json").read_text())
    assert {kind: [e["local_path"] if isinstance(e, dict) else e for e in recorded[kind]]
            for kind in changes} == changes
    assert ok(cli("status", "Main", assets)) == (
        "nothing to save: the folder matches the latest version of Main\n")

    # --from names the version that is published; without it, the saved one.
    assert failed(cli("publish", "Main", "v2", "--from", "v0")) == (
        "error: VersionDoesNotExistException: Version v0 of asset Main not found")
    published = fields(ok(cli("publish", "Main", "v2")))
    assert (published["name"], published["url"]) == ("v2", saved["url"])
    assert stored_files(server, "Main", "v2") == {
        ".vamignore": stored[".vamignore"], "SuiteInfo": stored["SuiteInfo"],
        "Scripts/Login.script": b"put 2", "Scripts/New.script": b"new"}

    assert ok(cli("unlock", "Main", assets)) == "Unlocked asset Main\n"
    assert failed(cli("lock-info", "Main")) == (
        "error: AssetLockDoesNotExistException: Asset Main is not locked")
    assert ok(cli("current", "Main", assets)) == published["url"] + "\n"


def test_dependencies_and_save_publish(cli, server, tmp_path):
    assets = tmp_path / "assets"
    suite = write_files(assets / "Suite2", {"SuiteInfo": suite_info("Lib"), "a.txt": "a"})
    first = fields(ok(cli("create", suite)))

    def report(version):
        return json.loads(ok(cli("--json", "check-deps", "Suite2", version, assets)))

    assert report("version-1") == {
        "existing_asset_dependencies": ["Lib"], "required_asset_dependencies": ["Lib"],
        "missing_asset_dependencies": [], "extra_asset_dependencies": []}

    ok(cli("lock", "Suite2", assets))
    dependency = fields(ok(cli("depend", "Suite2", "version-1", "Other", "o1")))
    assert {key: dependency[key] for key in
            ("asset", "version", "depends_on_asset", "depends_on_version")} == {
        "asset": "Suite2", "version": "version-1", "depends_on_asset": "Other",
        "depends_on_version": "o1"}
    assert dependency_names(server, "Suite2", "version-1") == ["Lib", "Other"]
    # The SuiteInfo now asks for Tools too.
    write_files(suite, {"SuiteInfo": suite_info("Lib", "Tools")})
    assert fields(ok(cli("check-deps", "Suite2", "version-1", assets))) == {
        "existing": "Lib, Other", "required": "Lib, Tools", "missing": "Tools", "extra": "Other"}

    assert json.loads(ok(cli("--json", "undepend", "Suite2", "version-1", "Other", "o1"))) == {
        "asset": "Suite2", "version": "version-1", "depends_on_asset": "Other",
        "depends_on_version": "o1", "deleted": True}
    assert dependency_names(server, "Suite2", "version-1") == ["Lib"]

    write_files(suite, {"a.txt": "a2"})
    _, start = server.assets.requests_since(0)
    published = fields(ok(cli("save-publish", "Suite2", assets, "v2")))
    assert (published["asset"], published["name"]) == ("Suite2", "v2")
    assert uploads(server, start) == [(API + "/assets/Suite2/new_version", [
        ("version_url", first["url"]), ("version_name", "v2"), ("dependencies", "Lib|Tools"),
        ("changes", None), ("changed_files_tar", None)])]
    assert stored_files(server, "Suite2", "v2")["a.txt"] == b"a2"
    assert report("v2")["missing_asset_dependencies"] == []
    assert vam_files(suite) == {"index.json", "changes.json"}
    # One request locked, saved, published and unlocked.
    assert failed(cli("lock-info", "Suite2")).startswith("error: AssetLockDoesNotExistException")
    assert ok(cli("current", "Suite2", assets)) == published["url"] + "\n"


def test_generic_asset_from_create_to_delete(cli, server, tmp_path):
    # A folder named otherwise, own rules with a comment and CRLF line ends, and a SuiteInfo that
    # a generic asset does not read.
    rules = tmp_path / "rules"
    rules.write_bytes(b"# build output\r\n*.log\r\nbuild/\r\n")
    folder = write_files(tmp_path / "scratch folder", {
        "notes.txt": BLOB, "run.log": "no", "build/out.bin": "no",
        "SuiteInfo": suite_info("Lib")})
    _, start = server.assets.requests_since(0)
    created = fields(ok(cli("create", folder, "--name", "Scratch", "--type", "Generic",
                            "--version-name", "first", "--ignore-file", rules)))
    assert (created["asset"], created["name"]) == ("Scratch", "first")
    assert uploads(server, start)[0][1][:4] == [
        ("asset_name", "Scratch"), ("version_name", "first"), ("asset_type", "Generic"),
        ("dependencies", "")]
    assert (folder / ".vamignore").read_bytes() == LINE_END.join([b"*.log", b".vam/", b"build/"])
    stored = stored_files(server, "Scratch", "first")
    assert sorted(stored) == [".vamignore", "SuiteInfo", "notes.txt"]
    assert stored["notes.txt"] == BLOB

    archived = fields(ok(cli("archive", "Scratch")))
    assert (archived["name"], archived["archived"]) == ("Scratch", "yes")
    assert server.assets.rest("/assets/Scratch")["is_archived"] is True
    assert fields(ok(cli("unarchive", "Scratch")))["archived"] == "no"
    assert server.assets.rest("/assets/Scratch")["is_archived"] is False

    assert json.loads(ok(cli("--json", "delete", "Scratch"))) == {"asset": "Scratch",
                                                                   "deleted": True}
    assert failed(cli("show", "Scratch")) == (
        "error: AssetDoesNotExistException: Asset Scratch not found")


# Local problems: exit 1 with the error line, no request reaches the server and the folder is
# left as it was.
def test_files_deeper_than_the_windows_path_limit_are_created_changed_and_downloaded(
        cli, server, tmp_path):
    # Every folder of the path is short; the whole is past MAX_PATH (260), where a Windows listing
    # of the C runtime lists another folder without an error.
    deep = "/".join(["level-" + "d" * 40] * 7) + "/deep.txt"
    assets = tmp_path / "assets"
    main = write_files(assets / "Deep", {"SuiteInfo": suite_info(), deep: "deep"})
    assert len(str(main / deep)) > 300
    created = fields(ok(cli("create", main)))
    assert sorted(stored_files(server, "Deep", created["name"])) == [
        ".vamignore", "SuiteInfo", deep]
    write_files(main, {deep: "deeper"})
    assert ok(cli("status", "Deep", assets)) == f"modified: {deep}\n"
    elsewhere = tmp_path / "elsewhere"
    assert cli("download", elsewhere, "Deep").returncode == 0
    assert (elsewhere / "Deep" / deep).read_text() == "deep"


@pytest.mark.parametrize("folder, args, line", [
    ("CON", ["create", "{folder}"],
     "error: IllegalAssetNameException: CON is not a legal directory name on all supported "
     "systems"),
    ("Fine", ["create", "--name", "bad.", "{folder}"],
     "error: IllegalAssetNameException: bad. is not a legal directory name on all supported "
     "systems"),
    ("Fine", ["create", "{folder}/absent"],
     "error: AssetManagerException: {folder}/absent is not a directory"),
    ("Fine", ["create", "--ignore-file", "{folder}/absent.txt", "{folder}"],
     "error: filesystem_error: filesystem error: cannot read the ignore file: No such file or "
     "directory [{folder}/absent.txt]"),
    ("Fine", ["create", "--ignore-file", "{folder}/..", "{folder}"],
     "error: filesystem_error: filesystem error: cannot read the ignore file: Is a directory "
     "[{folder}/..]"),
    ("Main", ["lock", "Main", "{assets}"],
     "error: AssetManagerException: Invalid asset path: {folder}"),
    ("Main", ["save-publish", "Main", "{assets}", "v9"],
     "error: AssetManagerException: Invalid asset path: {folder}"),
    ("Main", ["current", "Main", "{assets}"],
     "error: NoCurrentVersionError: {folder} has no readable .vam/index.json"),
], ids=["reserved name", "name ending in a dot", "no folder", "no ignore file",
        "ignore file is a folder",
        "lock without .vam", "save-publish without .vam", "current without .vam"])
def test_local_problems_stop_before_any_request(cli, server, tmp_path, folder, args, line):
    assets = tmp_path / "assets"
    asset_dir = write_files(assets / folder, {"SuiteInfo": NO_HELPERS, "a.txt": "a"})
    before = tree(asset_dir)
    _, start = server.assets.requests_since(0)
    given = [a.format(folder=asset_dir, assets=assets) for a in args]
    if UNDER_WINE and folder == "CON":
        # Windows opens CON as the console device wherever it stands: no folder of that name can
        # be there, which is the first thing create checks.
        line = "error: AssetManagerException: {folder} is not a directory"
    assert as_posix_text(failed(cli(*given))) == line.format(folder=asset_dir)
    assert server.assets.requests_since(start)[0] == []
    assert tree(asset_dir) == before


def test_current_with_json_gives_null_instead_of_failing(cli, tmp_path):
    assert json.loads(ok(cli("--json", "current", "Main", tmp_path))) == {"current_version": None}


def test_an_asset_locked_by_another_user(cli, tmp_path):
    assets = tmp_path / "assets"
    assert cli("download", assets, "Held").returncode == 0
    assert failed(cli("lock", "Held", assets)) == (
        "error: AssetLockedException: Asset Held is locked by compat:othe")
    write_files(assets / "Held", {"mine.txt": "mine"})
    assert failed(cli("save", "Held", assets)) == (
        f"error: AssetLockRequiredException: Asset Held must be locked by {USER} for this change")
    assert vam_files(assets / "Held") == {"index.json", "changes.json"}


# The archive reaches the service and is refused there, or the answer never comes: the command
# fails with the service's kind, the asset is not created and no archive is left in .vam.
@pytest.mark.parametrize("case", [pytest.param("refused archive", marks=NO_FILE_LINKS),
                                  "upload times out"])
def test_failed_uploads_leave_no_archive(cli, faults, tmp_path, case):
    asset_dir = write_files(tmp_path / "Leaky", {"a.txt": "a"})
    args = ["create", "--type", "Generic", asset_dir]
    if case == "refused archive":
        # Stored as a link, never followed: the service refuses a link that leaves the asset.
        (tmp_path / "secret.txt").write_text("outside")
        os.symlink("../secret.txt", asset_dir / "outside.txt")
        line = ("error: IllegalTarException: Link target of outside.txt '../secret.txt' leads "
                "outside the asset")
    else:
        faults.assets.switch(rest_override={"/assets": {"method": "POST", "delay": 30, "count": 1,
                                                        "status": 201, "body": "{}"}})
        args = ["--upload-timeout", "1"] + args
        line = "error: TimeoutException: Failed to upload asset Leaky. Request timed out"
    _, start = faults.assets.requests_since(0)
    assert failed(cli(*args)) == line
    assert [p for p, _ in uploads(faults, start)] == [API + "/assets"]
    assert vam_files(asset_dir) == set()
    with pytest.raises(urllib.error.HTTPError) as missing:
        faults.assets.rest("/assets/Leaky")
    assert missing.value.code == 404


# A signal while the service holds its answer back stops the upload rather than the process: the
# status a shell expects for SIGINT, no archive left in .vam, and no asset created.
def test_signal_stops_an_upload_and_leaves_no_archive(assets_cli_path, clean_env, faults,
                                                      tmp_path):
    asset_dir = write_files(tmp_path / "Halted", {"a.txt": "a"})
    faults.assets.switch(rest_override={"/assets": {"method": "POST", "delay": 30, "count": 1,
                                                    "status": 201, "body": "{}"}})
    _, start = faults.assets.requests_since(0)
    running = subprocess.Popen(
        [str(assets_cli_path), "--server", faults.url, "--retries", "0", "create", "--type",
         "Generic", str(asset_dir)],
        env=dict(clean_env, NUV_TOKEN=TOKEN), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not uploads(faults, start):
            assert running.poll() is None and time.monotonic() < deadline, "no upload began"
            time.sleep(0.05)
        running.send_signal(signal.SIGINT)
        out, err = running.communicate(timeout=30)
    finally:
        if running.poll() is None:
            running.kill()
            running.wait()
    assert (running.returncode, out) == (130, b""), err
    assert err.decode().splitlines()[-1] == "error: UploadCancelledError: Upload cancelled"
    assert vam_files(asset_dir) == set()


@posix_only("the progress line is drawn on a pseudo-terminal")
def test_upload_progress_on_a_terminal(assets_cli_path, clean_env, server, tmp_path):
    columns = 60
    asset_dir = write_files(tmp_path / "Big", {"big.bin": os.urandom(4 << 20)})
    status, out, shown = run_on_terminal(
        [assets_cli_path, "--server", server.url, "create", "--type", "Generic", asset_dir],
        dict(clean_env, NUV_TOKEN=TOKEN), columns)
    assert status == 0
    assert fields(out.decode())["asset"] == "Big"
    redraws = live_redraws(shown, columns)
    assert redraws[0].startswith(b"uploading Big  ")
    assert redraws[-1].startswith(b"uploaded Big  4.0 MiB, waiting for the asset manager")


AUTHORING = {
    "create": "[--ignore-file IGNORE_FILE] DIR",
    "delete": "ASSET", "lock": "ASSET DIR", "unlock": "ASSET DIR", "save": "ASSET DIR",
    "publish": "[--from FROM] ASSET NEW_NAME", "save-publish": "ASSET DIR NEW_NAME",
    "status": "ASSET DIR", "current": "ASSET DIR",
    "depend": "ASSET VERSION ON_ASSET ON_VERSION", "undepend": "ASSET VERSION ON_ASSET ON_VERSION",
    "check-deps": "ASSET VERSION DIR", "archive": "ASSET", "unarchive": "ASSET",
}


# Each command's help: its usage, and for a folder argument which folder it is.
@pytest.mark.parametrize("command", AUTHORING)
def test_command_help(nuv_assets, command):
    done = nuv_assets(command, "--help")
    assert (done.returncode, done.stderr) == (0, b"")
    text = done.stdout.decode()
    usage = " ".join(text.split("\n\n")[0].split())  # the usage may wrap
    assert usage.startswith(f"usage: nuv-assets {command} [-h]")
    assert usage.endswith(AUTHORING[command])
    if command == "create":
        assert re.search(r"^  DIR +the asset folder itself \(not the assets folder\)", text, re.M)
    elif "DIR" in AUTHORING[command]:
        assert re.search(r"^  DIR +the assets folder: the asset's files and its \.vam folder",
                         text, re.M)


def test_status_help_shows_the_listing_format(nuv_assets):
    text = nuv_assets("status", "--help").stdout.decode()
    for line in ["    added:    <path>", "    modified: <path>", "    deleted:  <path>",
                 "nothing to save: the folder matches the latest"]:
        assert line in text


@pytest.mark.parametrize("args, message", [
    (["create"], "the following arguments are required: DIR"),
    (["create", "D", "--type", "Suite"],
     "argument --type: invalid choice: 'Suite' (choose from 'VLF Suite', 'Generic')"),
    (["publish", "A"], "the following arguments are required: NEW_NAME"),
    (["depend", "A", "v", "B"], "the following arguments are required: ON_VERSION"),
    (["status", "A", "D", "extra"], "unrecognized arguments: extra"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_usage_errors(nuv_assets, args, message):
    done = nuv_assets(*args, NUV_TOKEN=TOKEN, NUV_HOST_URL="127.0.0.1:1")
    assert (done.returncode, done.stdout) == (2, b"")
    errors = done.stderr.decode()
    assert errors.startswith(f"usage: nuv-assets {args[0]}")
    assert errors.splitlines()[-1] == f"nuv-assets {args[0]}: error: {message}"
