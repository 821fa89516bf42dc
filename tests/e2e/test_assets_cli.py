"""nuv-assets, the asset manager from a shell, against the simulated server: every read command,
its two output forms, where its settings come from, and how it fails (exit 1 with one error
line, exit 2 with the usage) without ever showing a credential; and the download command: the
folders it leaves, its progress on standard error, and a cancel by signal."""
import json
import re
import signal
import subprocess
import time

import pytest

from conftest import ASSETS_API as API
from conftest import ASSETS_CLIENT_ID as CLIENT_ID
from conftest import ASSETS_CLIENT_SECRET as CLIENT_SECRET
from conftest import ASSETS_TOKEN as TOKEN
from conftest import NuvSim
from conftest import (free_port, live_redraws, posix_only, run_on_terminal, user_folders,
                      user_home)

REALM_TOKEN_PATH = "/realms/nuv/protocol/openid-connect/token"
# Every byte value, CR LF, a lone CR, NUL and ^Z: whatever a text-mode stream would change.
BLOB = bytes(range(256)) * 4 + b"\r\n\x00\r\x1aend"
BLOB_PATH = "Alpha.suite/Data Files/blob 1.bin"

SEED = {
    "Alpha/asset.json": json.dumps({"dependencies": {"v2": [["Beta", "b1"]]}}),
    "Alpha/v1/Alpha.suite/Scripts/Login.script": "v1",
    "Alpha/v2/Alpha.suite/Scripts/Login.script": "v2",
    "Alpha/v2/Alpha.suite/Scripts/Logout.script": "v2",
    "Alpha/v2/" + BLOB_PATH: BLOB,
    "Beta/asset.json": json.dumps({"asset_type": "Generic"}),
    "Beta/b1/readme.txt": "b",
    "Gamma/g1/notes.txt": "locked by the fixture",
    "Old/asset.json": json.dumps({"asset_type": "Generic", "is_archived": True}),
    "Old/o1/x.txt": "o",
}


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    server = NuvSim.for_assets(tmp_path_factory.mktemp("assets"), seed=SEED)
    gamma = server.assets.rest("/assets/Gamma")
    server.assets.rest("/assets/Gamma/lock", {"version_url": gamma["latest_version"]["url"]})
    yield server
    server.stop()


def read(nuv_assets, sim, *args):
    """A command with the server on the command line and the token in the environment."""
    return nuv_assets("--server", sim.url, *args, NUV_TOKEN=TOKEN)


def cells(line):
    return re.split(r" {2,}", line.rstrip())


def fields(text):
    return dict(line.split(": ", 1) for line in text.splitlines())


# Each read command with --json: exactly one request, to the endpoint (and with the query) of its
# operation, and one line that is the record (or list) the server answers, field for field.
@pytest.mark.parametrize("args, rest_path", [
    (["ping"], "/ping"),
    (["list"], "/assets?include_archived=False&suite_type=VAM"),
    (["list", "--archived", "--type", "Generic"],
     "/assets?include_archived=True&asset_type_name=Generic&suite_type=VAM"),
    (["list", "--suite-type", "all", "--name", "ta"],
     "/assets?include_archived=False&asset_name=ta"),
    (["show", "Alpha"], "/assets/Alpha"),
    (["versions", "Alpha"], "/assets/Alpha/versions"),
    (["version", "Alpha", "v1"], "/assets/Alpha/versions/v1"),
    (["latest", "Alpha"], "/assets/Alpha/latest_version"),
    (["lock-info", "Gamma"], "/assets/Gamma/lock"),
    (["deps", "Alpha", "v2"], "/assets/Alpha/versions/v2/dependencies"),
    (["dependants", "Beta", "b1"], "/assets/Beta/versions/b1/dependants"),
    (["scripts", "Alpha"], "/assets/Alpha/latest_version/scripts"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_json_output_is_the_servers_answer(nuv_assets, sim, args, rest_path):
    _, start = sim.assets.sent_since(0)
    done = read(nuv_assets, sim, "--json", *args)
    assert done.returncode == 0, done.stderr
    assert sim.assets.sent_since(start)[0] == [API + rest_path]
    lines = done.stdout.decode().splitlines()
    assert len(lines) == 1
    assert json.loads(lines[0]) == sim.assets.rest(rest_path)


# The readable tables: headings, then one row per item in the server's order (None: any cell).
@pytest.mark.parametrize("args, rows", [
    (["list"], [["NAME", "TYPE", "SUITE", "ARCHIVED", "LATEST"],
                ["Alpha", "VLF Suite", "VAM", "no", "v2"],
                ["Beta", "Generic", "VAM", "no", "b1"],
                ["Gamma", "VLF Suite", "VAM", "no", "g1"]]),
    (["list", "--archived", "--type", "Generic"], [["NAME", "TYPE", "SUITE", "ARCHIVED", "LATEST"],
                                                   ["Beta", "Generic", "VAM", "no", "b1"],
                                                   ["Old", "Generic", "VAM", "yes", "o1"]]),
    (["list", "--suite-type", "GIT"], [["NAME", "TYPE", "SUITE", "ARCHIVED", "LATEST"]]),
    (["versions", "Alpha"], [["NAME", "CREATED", "USER", "URL"],
                             ["v1", None, "seed", None],
                             ["v2", None, "seed", None]]),
    (["deps", "Alpha", "v2"], [["ASSET", "VERSION", "CREATED", "USER", "URL"],
                               ["Beta", "b1", None, "seed", None]]),
    (["dependants", "Beta", "b1"], [["ASSET", "VERSION", "CREATED", "USER", "URL"],
                                    ["Alpha", "v2", None, "seed", None]]),
    (["scripts", "Alpha"], [["ASSET", "VERSION", "SCRIPT"],
                            ["Alpha", "v2", "Login"],
                            ["Alpha", "v2", "Logout"]]),
])
def test_tables(nuv_assets, sim, args, rows):
    done = read(nuv_assets, sim, *args)
    assert done.returncode == 0, done.stderr
    shown = [cells(line) for line in done.stdout.decode().splitlines()]
    assert len(shown) == len(rows)
    for got, expected in zip(shown, rows):
        assert len(got) == len(expected)
        assert [g for g, e in zip(got, expected) if e is not None] == \
            [e for e in expected if e is not None]


@pytest.mark.parametrize("args, expected", [
    (["ping"], {"status": "ok"}),
    (["show", "Alpha"], {"name": "Alpha", "type": "VLF Suite", "suite": "VAM", "archived": "no",
                         "latest_version": "v2", "latest_user": "seed"}),
    (["version", "Alpha", "v1"], {"asset": "Alpha", "name": "v1", "user": "seed"}),
    (["latest", "Alpha"], {"asset": "Alpha", "name": "v2"}),
    (["lock-info", "Gamma"], {"asset": "Gamma", "user": "compat:" + TOKEN[:4], "expired": "no"}),
])
def test_records(nuv_assets, sim, args, expected):
    done = read(nuv_assets, sim, *args)
    assert done.returncode == 0, done.stderr
    shown = fields(done.stdout.decode())
    assert {key: shown.get(key) for key in expected} == expected


def test_cat_writes_the_file_byte_for_byte(nuv_assets, sim):
    done = read(nuv_assets, sim, "cat", "Alpha", BLOB_PATH)
    assert done.returncode == 0, done.stderr
    assert done.stdout == BLOB
    assert done.stderr == b""


# Failures of the asset manager family: exit 1, nothing on standard output, and exactly one line
# on standard error naming the kind and the service's detail.
@pytest.mark.parametrize("args, line", [
    (["show", "Nope"], "error: AssetDoesNotExistException: Asset Nope not found"),
    (["scripts", "Nope"], "error: AssetDoesNotExistException: Asset Nope not found"),
    (["version", "Alpha", "v9"],
     "error: VersionDoesNotExistException: Version v9 of asset Alpha not found"),
    (["lock-info", "Alpha"], "error: AssetLockDoesNotExistException: Asset Alpha is not locked"),
    # A problem type without a class of its own: the base of the family.
    (["cat", "Alpha", "no/such.txt"],
     "error: AssetManagerException: File no/such.txt not found in version v2 of asset Alpha"),
])
def test_asset_manager_errors(nuv_assets, sim, args, line):
    done = read(nuv_assets, sim, *args)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines() == [line]


# An answer that is no record fails the command with its own kind; nothing is printed as a result.
@pytest.mark.parametrize("answer, kind", [
    ({"body": "[{\"name\": \"Al"}, "parse_error"),
    ({"body": "[{\"name\": 5}]"}, "ValidationError"),
    ({"status": 500, "body": "<html>oops</html>", "content_type": "text/html"},
     "AssetManagerException"),
])
def test_malformed_answers(nuv_assets, sim, answer, kind):
    sim.assets.answer_next("/assets", **answer)
    done = read(nuv_assets, sim, "list")
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines()[-1].startswith(f"error: {kind}: ")


# A refused credential fails the command and never shows up, not even in the debug log.
@pytest.mark.parametrize("args, env, secret, kind", [
    (["--token", "not-the-token-9d1c"], {}, "not-the-token-9d1c", "AuthorizationException"),
    (["--debug"], {"NUV_TOKEN": "not-the-token-9d1c"}, "not-the-token-9d1c",
     "AuthorizationException"),
    (["--debug", "--token-url", "{url}" + REALM_TOKEN_PATH],
     {"NUV_AGENT_CLIENT_ID": CLIENT_ID, "NUV_AGENT_CLIENT_SECRET": "wrong-s3cret-4e2b"},
     "wrong-s3cret-4e2b", "StatusError"),
], ids=["token option", "token variable, debug", "client secret, debug"])
def test_refused_credentials_are_never_shown(nuv_assets, sim, args, env, secret, kind):
    done = nuv_assets("--server", sim.url, *[a.format(url=sim.url) for a in args], "list", **env)
    assert done.returncode == 1
    errors = done.stderr.decode()
    assert errors.splitlines()[-1].startswith(f"error: {kind}: ")
    assert secret.encode() not in done.stdout + done.stderr


def ini_text(sim, secret, host_url=None, env_id="7"):
    return (f"[lab]\nhost_url = {host_url or sim.url}\nenv_id = {env_id}\n"
            f"token_url = ${{host_url}}{REALM_TOKEN_PATH}\n"
            f"agent_client_id = {CLIENT_ID}\nagent_client_secret = {secret}\n")


# Each source of the server and the credentials on its own, with --debug on: the command works
# and neither the token nor the client secret reaches the output.
@pytest.mark.parametrize("source", [
    "environment token", "client credentials", "named INI file",
    pytest.param("default INI file, section by env id", marks=user_folders)])
def test_settings_sources(nuv_assets, sim, clean_env, tmp_path, source):
    args, env, default_ini = [], {}, None
    if source == "environment token":
        env = {"NUV_HOST_URL": sim.url, "NUV_TOKEN": TOKEN}
    elif source == "client credentials":
        args = ["--server", sim.url, "--token-url", sim.url + REALM_TOKEN_PATH]
        env = {"NUV_AGENT_CLIENT_ID": CLIENT_ID, "NUV_AGENT_CLIENT_SECRET": CLIENT_SECRET}
    elif source == "named INI file":
        ini = tmp_path / "agent.ini"
        ini.write_text(ini_text(sim, CLIENT_SECRET))
        args = ["-f", ini]
    else:
        # Two sections for the same server: the environment id picks the one that works.
        default_ini = user_home(clean_env) / ".vorlanNUV.ini"
        default_ini.write_text(
            ini_text(sim, "stale-s3cret", env_id="6") + ini_text(sim, CLIENT_SECRET).replace(
                "[lab]", "[lab2]"))
        args = ["--server", sim.url]
        env = {"NUV_EXEC_ENV_ID": "7"}
    try:
        done = nuv_assets("--debug", "--json", *args, "show", "Alpha", **env)
    finally:
        if default_ini is not None:  # under Wine the home folder is the prefix's, shared
            default_ini.unlink(missing_ok=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["name"] == "Alpha"
    for secret in (TOKEN, CLIENT_SECRET, "stale-s3cret"):
        assert secret.encode() not in done.stdout + done.stderr


# The default INI file must be absent: under Wine it sits in the shared profile, where the
# group's settings case writes one.
@user_folders
@pytest.mark.parametrize("args, env, line", [
    (["list"], {"NUV_TOKEN": TOKEN}, "error: MissingAgentSettingException: [host_url] not found"),
    (["--server", "127.0.0.1:1", "list"], {},
     "error: MissingAgentSettingException: [token_url] not found"),
    (["-f", "absent.ini", "list"], {"NUV_TOKEN": TOKEN},
     "error: MissingAgentSettingException: Specified --file not found at"),
])
def test_missing_settings(nuv_assets, args, env, line):
    done = nuv_assets(*args, **env)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().startswith(line)


def test_server_not_listening(nuv_assets):
    port = free_port()
    done = nuv_assets("--server", f"127.0.0.1:{port}", "--no-ssl", "--retries", "0", "list",
                      NUV_TOKEN=TOKEN)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().startswith(
        f"error: ConnectionException: Failed to connect to http://127.0.0.1:{port}/")


def test_tls_certificate_is_verified_unless_insecure(nuv_assets, clean_env, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    server = NuvSim.for_assets(tmp_path, cert=cert, key=key)
    try:
        base = ["--server", f"localhost:{server.port}", "--retries", "0"]
        untrusted = nuv_assets(*base, "ping", NUV_TOKEN=TOKEN)
        trusted = nuv_assets(*base, "ping", NUV_TOKEN=TOKEN, SSL_CERT_FILE=str(cert))
        insecure = nuv_assets(*base, "--insecure", "ping", NUV_TOKEN=TOKEN)
    finally:
        server.stop()
    assert untrusted.returncode == 1
    assert untrusted.stderr.decode().startswith(
        f"error: ConnectionException: Failed to connect to https://localhost:{server.port}/")
    assert (trusted.returncode, fields(trusted.stdout.decode())["status"]) == (0, "ok")
    assert (insecure.returncode, fields(insecure.stdout.decode())["status"]) == (0, "ok")
    assert "warning: --insecure" in insecure.stderr.decode()


@pytest.mark.parametrize("args", [
    [], ["frobnicate"], ["show"], ["show", "Alpha", "extra"], ["list", "--suite-type", "SVN"],
    ["list", "--bogus"], ["--bogus", "list"], ["--retries", "-1", "list"],
    ["--upload-timeout", "0", "save", "A", "D"],
], ids=lambda args: " ".join(args) or "no command")
def test_usage_errors(nuv_assets, args):
    done = nuv_assets(*args, NUV_TOKEN=TOKEN, NUV_HOST_URL="127.0.0.1:1")
    assert (done.returncode, done.stdout) == (2, b"")
    errors = done.stderr.decode()
    assert errors.startswith("usage: nuv-assets")
    assert "error: " in errors.splitlines()[-1]


def test_global_option_after_the_command_is_refused_without_its_value(nuv_assets):
    done = nuv_assets("list", "--token", "late-s3cret-0b7e", NUV_HOST_URL="127.0.0.1:1")
    assert (done.returncode, done.stdout) == (2, b"")
    assert "--token: a global option" in done.stderr.decode()
    assert b"late-s3cret-0b7e" not in done.stderr


COMMANDS = ["ping", "list", "show", "versions", "version", "latest", "lock-info", "deps",
            "dependants", "cat", "scripts", "download", "create", "delete", "lock", "unlock", "save",
            "publish", "save-publish", "status", "current", "depend", "undepend", "check-deps",
            "archive", "unarchive"]


def test_help_lists_every_command_and_option(nuv_assets):
    done = nuv_assets("--help")
    assert (done.returncode, done.stderr) == (0, b"")
    text = done.stdout.decode()
    listed = re.findall(r"^  ([a-z-]+)\b", text.split("\ncommands:\n")[1], re.MULTILINE)
    assert listed == COMMANDS
    for option in ["--server", "--no-ssl", "--file", "--env-id", "--token", "--token-url",
                   "--insecure", "--retries", "--upload-timeout", "--json", "--debug"]:
        assert option in text


@pytest.mark.parametrize("command, usage", [
    ("cat", "usage: nuv-assets cat [-h] ASSET PATH"),
    ("deps", "usage: nuv-assets deps [-h] ASSET VERSION"),
    ("list", "usage: nuv-assets list [-h] [--archived] [--name NAME] [--type TYPE]"),
    ("download", "usage: nuv-assets download [-h] [--id VERSION_ID] [--no-overwrite] [--no-deps] "
                 "DIR [ASSET [VERSION]]"),
])
def test_command_help(nuv_assets, command, usage):
    done = nuv_assets(command, "--help")
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().startswith(usage)


# ---- download ----------------------------------------------------------------------------------

SUITE_INFO = ('{\n\thelperSuitesInfo = (\n\t\t{\n\t\t\tfilePath = "/authoring/place/Lib";\n\t\t}\n'
              '\t);\n\thelpedSuitesInfo = ();\n}\n')
NO_HELPERS = "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n"
# Big enough that a slowed body takes seconds; every byte value, so nothing may translate it.
BIG = BLOB * 2
# Main 1 and Main 2 (the latest) both need the helper suite Lib 1.0.
VERSION_FILES = {
    "Main/1": {"SuiteInfo": SUITE_INFO, "Scripts/Login.script": "put 1", "Data/big.bin": BIG},
    "Main/2": {"SuiteInfo": SUITE_INFO, "Scripts/Login.script": "put 2", "Data/big.bin": BIG},
    "Lib/1.0": {"SuiteInfo": NO_HELPERS, "Scripts/Helper.script": "helper"},
}
DOWNLOAD_SEED = {
    "Main/asset.json": json.dumps({"asset_type": "VLF Suite",
                                   "dependencies": {"1": [["Lib", "1.0"]], "2": [["Lib", "1.0"]]}}),
    "Lib/asset.json": json.dumps({"asset_type": "VLF Suite"}),
    **{f"{version}/{path}": content
       for version, files in VERSION_FILES.items() for path, content in files.items()},
}
CANCEL_LINE = "error: DownloadCancelledError: Download cancelled"


@pytest.fixture(scope="module")
def vam(tmp_path_factory):
    """A simulated server holding only the suites that the download tests fetch."""
    server = NuvSim.for_assets(tmp_path_factory.mktemp("downloads"), seed=DOWNLOAD_SEED)
    yield server
    server.stop()


@pytest.fixture
def faults(vam):
    """The download simulator, with its fault switches cleared after the test."""
    yield vam
    vam.assets.reset()


def tree(folder):
    """Every file below `folder` as bytes by "/" path, without the asset manager's own files."""
    return {path.relative_to(folder).as_posix(): path.read_bytes()
            for path in folder.rglob("*") if path.is_file()
            and path.relative_to(folder).parts[0] not in (".vam", ".vamignore")}


def expected_tree(version):
    return {path: content if isinstance(content, bytes) else content.encode()
            for path, content in VERSION_FILES[version].items()}


def assert_downloaded(assets, version):
    """The asset's folder holds the version's files. A suite's SuiteInfo is written anew, with
    its helper suite re-pointed to the downloaded sibling."""
    asset = version.split("/")[0]
    got = tree(assets / asset)
    expected = expected_tree(version)
    suite_info = got.pop("SuiteInfo").decode("utf-8-sig")
    expected.pop("SuiteInfo")
    assert got == expected
    helpers = f'filePath = "{(assets / "Lib").as_posix()}"' if asset == "Main" else \
        "helperSuitesInfo = ();"
    assert helpers in suite_info


def version_id(server, asset, name):
    return server.assets.rest(f"/assets/{asset}/versions/{name}")["url"].rsplit("/", 1)[1]


def test_download_by_name_fetches_the_latest_and_its_dependency(nuv_assets, vam, tmp_path):
    assets = tmp_path / "assets"
    done = read(nuv_assets, vam, "download", assets, "Main")
    assert done.returncode == 0, done.stderr
    assert_downloaded(assets, "Main/2")
    assert_downloaded(assets, "Lib/1.0")
    assert {"asset": "Main", "name": "2"}.items() <= fields(done.stdout.decode()).items()
    # Not a terminal: plain lines only, nothing redrawn.
    assert done.stderr.decode().splitlines() == [
        "Downloading Main 2", "Downloading Lib 1.0",
        "Downloaded Main 2 (3 files)", "Downloaded Lib 1.0 (2 files)"]


@pytest.mark.parametrize("args, name, folders", [
    (["Main", "1"], "1", {"Main", "Lib"}),
    (["--id", "{id}"], "1", {"Main", "Lib"}),
    (["--no-deps", "Main"], "2", {"Main"}),
], ids=["named version", "by id", "latest without dependencies"])
def test_download_picks_the_version(nuv_assets, vam, tmp_path, args, name, folders):
    assets = tmp_path / "assets"
    args = [a.format(id=version_id(vam, "Main", "1")) for a in args]
    done = read(nuv_assets, vam, "--json", "download", assets, *args)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == vam.assets.rest(f"/assets/Main/versions/{name}")
    assert {p.name for p in assets.iterdir()} == folders
    assert (assets / "Main" / "Scripts" / "Login.script").read_text() == f"put {name}"


def test_no_overwrite_keeps_local_edits_and_a_full_download_restores_them(nuv_assets, vam,
                                                                          tmp_path):
    assets = tmp_path / "assets"
    assert read(nuv_assets, vam, "download", assets, "Main").returncode == 0
    login, mine = assets / "Main" / "Scripts" / "Login.script", assets / "Main" / "Scripts" / "Mine"
    login.write_text("local edit")
    mine.write_text("local addition")
    (assets / "Lib" / "Scripts" / "Helper.script").unlink()

    kept = read(nuv_assets, vam, "download", "--no-overwrite", assets, "Main")
    assert kept.returncode == 0, kept.stderr
    assert (login.read_text(), mine.read_text()) == ("local edit", "local addition")
    # Missing files still come.
    assert (assets / "Lib" / "Scripts" / "Helper.script").read_text() == "helper"
    assert kept.stderr.decode().splitlines()[2:] == [
        "Downloaded Main 2 (0 files)", "Downloaded Lib 1.0 (1 file)"]

    restored = read(nuv_assets, vam, "download", assets, "Main")
    assert restored.returncode == 0, restored.stderr
    assert_downloaded(assets, "Main/2")
    assert_downloaded(assets, "Lib/1.0")


def test_download_of_a_missing_file_fails(nuv_assets, faults, tmp_path):
    faults.assets.switch(missing_files=["Scripts/Helper.script"])
    done = read(nuv_assets, faults, "download", tmp_path / "assets", "Main")
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines()[-1] == (
        "error: AssetManagerException: Failed to download Scripts/Helper.script of asset Lib "
        "(status code: 404)")


# A signal during a slowed transfer cancels the download: the status a shell expects for that
# signal (as the help says), the cancel's error line, and a folder that the next run repairs.
@pytest.mark.parametrize("number, status", [
    (signal.SIGINT, 130),
    pytest.param(signal.SIGTERM, 143, marks=posix_only("Wine turns SIGTERM into a kill"))],
    ids=["SIGINT", "SIGTERM"])
def test_signal_cancels_the_download_and_the_next_run_repairs(
        nuv_assets, assets_cli_path, clean_env, faults, tmp_path, number, status):
    assets = tmp_path / "assets"
    faults.assets.switch(slow_body={"chunk": 16, "delay": 0.05})
    _, start = faults.assets.sent_since(0)
    running = subprocess.Popen(
        [str(assets_cli_path), "--server", faults.url, "download", str(assets), "Main"],
        env=dict(clean_env, NUV_TOKEN=TOKEN), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not any(p.endswith("/Data/big.bin") for p in faults.assets.sent_since(start)[0]):
            assert running.poll() is None and time.monotonic() < deadline, "no transfer began"
            time.sleep(0.05)
        running.send_signal(number)
        out, err = running.communicate(timeout=30)
    finally:
        if running.poll() is None:
            running.kill()
            running.wait()
    assert (running.returncode, out) == (status, b"")
    assert err.decode().splitlines()[-1] == CANCEL_LINE
    big = assets / "Main" / "Data" / "big.bin"
    assert not (big.exists() and big.read_bytes() == BIG)
    assert f"\n  {status}  " in nuv_assets("download", "--help").stdout.decode()

    faults.assets.switch(slow_body=None)
    repaired = read(nuv_assets, faults, "download", assets, "Main")
    assert repaired.returncode == 0, repaired.stderr
    assert_downloaded(assets, "Main/2")
    assert_downloaded(assets, "Lib/1.0")


@posix_only("the progress line is drawn on a pseudo-terminal")
def test_progress_on_a_terminal_is_one_line_redrawn_and_erased(assets_cli_path, clean_env, vam,
                                                               tmp_path):
    columns = 40
    status, out, shown = run_on_terminal(
        [assets_cli_path, "--server", vam.url, "download", tmp_path / "a", "Main"],
        dict(clean_env, NUV_TOKEN=TOKEN), columns)
    assert status == 0
    assert fields(out.decode())["name"] == "2"
    assert b"Downloading" not in shown
    redraws = live_redraws(shown, columns)
    assert redraws[-1].startswith(b"versions 2/2  files 5/5")


@pytest.mark.parametrize("args, message", [
    (["download", "D", "Main", "--id", "x"], "argument --id: not allowed with ASSET"),
    (["download", "D"], "one of the arguments --id ASSET is required"),
    (["download", "--id", "x"], "the following arguments are required: DIR"),
    (["download", "D", "Main", "1", "extra"], "unrecognized arguments: extra"),
], ids=["id and asset", "neither", "no folder", "extra argument"])
def test_download_usage_errors(nuv_assets, tmp_path, args, message):
    done = nuv_assets(*args, NUV_TOKEN=TOKEN, NUV_HOST_URL="127.0.0.1:1")
    assert (done.returncode, done.stdout) == (2, b"")
    errors = done.stderr.decode()
    assert errors.startswith("usage: nuv-assets download")
    assert errors.splitlines()[-1] == f"nuv-assets download: error: {message}"
