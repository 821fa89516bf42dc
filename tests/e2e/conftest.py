"""Shared fixtures of the end-to-end tests: the built binary, free ports, the simulated server
(`NuvSim`, one handle with a facet per area: `sim.link`, `sim.assets`, `sim.identity`), the agent
run against it (`start`), nuv-assets against its asset manager (`nuv_assets`) and on a terminal."""
import fcntl
import http.client
import io
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import termios
import time
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

import jwt
import pytest

ROOT = Path(__file__).resolve().parents[2]
# NUV_AGENT names the binary of another build folder (the sanitizer runs use theirs).
AGENT = Path(os.environ.get("NUV_AGENT", ROOT / "build" / "nuv-agent"))
SIM_DIR = ROOT / "tools" / "sim"
PYTHON = "/usr/bin/python3"

# The programs under test are the Windows builds, run under Wine (tools/wine/e2e sets this).
UNDER_WINE = os.environ.get("NUV_E2E_WINE") == "1"


# The run's own base folder of temporary folders, in the controlling process's configuration.
RUN_FOLDER = pytest.StashKey[str]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """The run's temporary folders (every tmp_path, the workers' included) go below one folder of
    its own in the temporary folder, removed when the run ends (pytest would keep the last three
    runs' folders). A --basetemp given on the command line is left as it is."""
    if hasattr(config, "workerinput") or config.option.basetemp:
        return
    config.option.basetemp = tempfile.mkdtemp(prefix="nuv-e2e-")
    config.stash[RUN_FOLDER] = config.option.basetemp


def pytest_unconfigure(config):
    folder = config.stash.get(RUN_FOLDER, None)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


def posix_only(reason):
    """Marks a case that is POSIX by nature (signals, pseudo-terminals, file modes...): it does
    not run against the Windows programs."""
    return pytest.mark.skipif(UNDER_WINE, reason=f"POSIX only: {reason}")


# Cases that use the per-user folders (the default INI file, the default log folder). Under Wine
# those come from the prefix's registry, whatever HOME says, so every such case shares one
# folder: they run one at a time, in one worker (`--dist loadgroup`).
user_folders = pytest.mark.xdist_group("user-folders")


def wine_profile() -> Path:
    """The Unix folder of the Wine prefix's user profile (%USERPROFILE%)."""
    prefix = Path(os.environ["WINEPREFIX"])
    return prefix / "drive_c" / "users" / os.environ.get("USER", "root")


def user_home(env) -> Path:
    """The home folder the program under test sees with the environment `env`."""
    return wine_profile() if UNDER_WINE else Path(env["HOME"])


def user_log_folder(env) -> Path:
    """The agent's default log folder with the environment `env`."""
    if UNDER_WINE:
        return wine_profile() / "AppData" / "Local" / "vorlan" / "agent" / "Logs"
    return Path(env["XDG_CACHE_HOME"]) / "agent" / "log"


def as_posix_text(text: str) -> str:
    """`text` as the Linux programs would print it: under Wine, Windows line ends become LF and
    Windows path forms (Z:\\tmp\\x, /tmp/x\\y) POSIX ones. Use it only on text whose
    backslashes are all path separators."""
    if not UNDER_WINE:
        return text
    return re.sub(r"\b[Zz]:(?=[\\/])", "", text.replace("\r\n", "\n")).replace("\\", "/")


def end_process(process, timeout=10):
    """Ends `process` (SIGTERM, then SIGKILL if it has not ended within `timeout` seconds) and
    reaps it; one that has ended already is only reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, timeout: float = 10.0, process=None) -> None:
    """Waits until something listens on `port`; fails at once should `process` (the one meant to
    listen) end first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            if process is not None and process.poll() is not None:
                raise RuntimeError(f"the process meant to listen on port {port} ended with "
                                   f"status {process.returncode}") from None
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


@pytest.fixture
def agent_path() -> Path:
    if not AGENT.exists():
        pytest.fail(f"{AGENT} is not built")
    return AGENT


def clean_environment(home):
    """An environment without the agent's own variables, logging below `home`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NUV_", "VORLANDRIVE_", "AGENT_", "KEYCLOAK_", "JWT_"))}
    env["HOME"] = str(home / "home")
    env["XDG_CACHE_HOME"] = str(home / "cache")
    (home / "home").mkdir(exist_ok=True)
    return env


@pytest.fixture
def clean_env(tmp_path):
    """An environment without the agent's own variables, logging into the test's folder."""
    return clean_environment(tmp_path)


def log_into_case_folder(env, folder):
    """Under Wine the agent's default log folder is the prefix's, shared by every case (and read by
    the start-up cases, which run as one group): unless `env` names a log file, the agent's log
    file goes to the case's `folder` instead. Elsewhere `env` is left as it is."""
    if UNDER_WINE:
        env.setdefault("AGENT_LOG_FILE", str(folder / "log" / "agent-file.log"))


@pytest.fixture
def case_log_file(clean_env, tmp_path):
    """log_into_case_folder for a module's cases that start agents of their own (pytestmark)."""
    log_into_case_folder(clean_env, tmp_path)


def write_files(folder, files):
    """Writes {relative path: text or bytes} below `folder` (text as UTF-8); gives the folder."""
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return folder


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


# A compatibility-mode token as the server issues them (the start-up reads its role).
TOKEN = jwt.encode({"exp": int(time.time()) + 3600, "iat": int(time.time()), "iss": "legacy",
                    "user": {"username": "e2e", "role": "Admin", "is_service": False}},
                   "server-side-secret", algorithm="HS256")
FAILURE = "Failed to establish XMLRPC communication with Vorlan Functional"


def multipart(fields=(), files=()):
    """A multipart/form-data body of `fields` ((name, text)) and `files` ((name, file name,
    bytes)), and its Content-Type."""
    boundary = uuid.uuid4().hex
    out = io.BytesIO()
    for name, value in fields:
        out.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                  .encode() + value.encode() + b"\r\n")
    for name, filename, content in files:
        out.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                  f'filename="{filename}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                  .encode() + content + b"\r\n")
    out.write(f"--{boundary}--\r\n".encode())
    return out.getvalue(), f"multipart/form-data; boundary={boundary}"


class Answer:
    """An HTTP answer of any status: status, headers and body bytes."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class SimLink:
    """The simulated server's websocket side (/sim/ws): the frames it saw, a message sent to the
    agent with its reply, its switches."""

    def __init__(self, sim):
        self._sim = sim

    def frames(self, direction=None):
        """Every frame so far (`dir` "in" from the agent, "out" to it), or those of `direction`."""
        return self._sim.get("/sim/ws/frames" + (f"?dir={direction}" if direction else ""))

    def incoming(self):
        return [f for f in self.frames() if f["dir"] == "in"]

    def send(self, message=None, timeout=10, **raw):
        """Sends `message` (or the raw frame fields) and gives the agent's reply, None when none
        came within `timeout` seconds."""
        body = {"timeout": timeout, **raw}
        if message is not None:
            body["message"] = message
        reply = self._sim.post("/sim/ws/send", body, timeout=timeout + 5)["reply"]
        return None if reply is None else json.loads(reply)

    def control(self, **body):
        return self._sim.post("/sim/ws/control", body)

    def status(self):
        """Connections and registrations so far."""
        return self._sim.get("/sim/ws/status")

    def wait_for(self, predicate, timeout=20):
        """The frames once `predicate` holds for them; AssertionError after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frames = self.frames()
            if predicate(frames):
                return frames
            time.sleep(0.05)
        raise AssertionError("the simulator never saw what the test waits for")


class SimAssets:
    """The simulated asset manager: its REST API (as the simulator's first user unless a call
    names another token), its file area, its fault switches and its request log (/sim/assets)."""

    def __init__(self, sim):
        self._sim = sim

    def call(self, method, path, token=..., json_body=None, form=None, headers=None):
        """Any request, its answer whatever the status. `token` None sends no Authorization."""
        token = self._sim.token if token is ... else token
        headers = dict(headers or {})
        body = None
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if json_body is not None:
            body = json.dumps(json_body).encode()
            headers["Content-Type"] = "application/json"
        if form is not None:
            body, headers["Content-Type"] = multipart(*form)
        if self._sim.tls_context:
            conn = http.client.HTTPSConnection(self._sim.host, self._sim.port, timeout=30,
                                               context=self._sim.tls_context)
        else:
            conn = http.client.HTTPConnection(self._sim.host, self._sim.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            return Answer(response.status, response.headers, response.read())
        finally:
            conn.close()

    def api(self, method, path, **kwargs):
        """A call of the REST API (`path` below its base)."""
        return self.call(method, ASSETS_API + path, **kwargs)

    def rest(self, path, body=None, token=None):
        """The JSON of a REST GET (a POST of `body`); urllib.error.HTTPError for an error
        status."""
        request = urllib.request.Request(
            self._sim.url + ASSETS_API + path,
            headers={"Authorization": f"Bearer {token or self._sim.token}"},
            data=None if body is None else json.dumps(body).encode(),
            method="GET" if body is None else "POST")
        if body is not None:
            request.add_header("Content-Type", "application/json")
        return json.loads(self._sim.open(request).read())

    def file(self, remote_path):
        """The bytes the file area holds at `remote_path` (plain text: percent-encoded here)."""
        return self._sim.open(self._sim.url + "/assets"
                              + urllib.parse.quote(remote_path, safe="/-._~")).read()

    def switch(self, **switches):
        """Sets fault switches (POST /sim/assets); gives the switches and counters after."""
        return self._sim.post("/sim/assets", switches)

    def stats(self):
        """The switches and counters (GET /sim/assets)."""
        return self._sim.get("/sim/assets")

    def reset(self):
        """Switches, counters and request log back to their start; the stored assets stay."""
        self._sim.post("/sim/assets/reset", {})

    def requests(self):
        return self.requests_since(0)[0]

    def requests_since(self, start):
        """The request log's entries from number `start` on, and the next number."""
        log = self._sim.get(f"/sim/assets/requests?since={start}")
        return log["requests"], log["next"]

    def sent_since(self, start):
        """The REST requests from number `start` on as "path?query", and the next number."""
        entries, following = self.requests_since(start)
        return [r["path"] + ("?" + r["query"] if r["query"] else "") for r in entries], following

    def answer_next(self, path_suffix, **answer):
        """The next REST request whose path ends with `path_suffix` gets `answer` instead."""
        self.switch(rest_override={path_suffix: dict(answer, count=1)})


class SimIdentity:
    """The simulated identity side (/sim/identity)."""

    def __init__(self, sim):
        self._sim = sim

    def trusted(self):
        """The token issuers whose keys the simulator has fetched and trusts."""
        return self._sim.get("/sim/identity")["trusted"]


class NuvSim:
    """tools/sim/nuv_sim.py in its own process on a free port, its output in a file of `folder`
    (a pipe nobody reads fills up and stalls it). One handle for every area a test drives: `link`
    (the websocket server), `assets` (the asset manager) and `identity`.

    `tokens` are the compatibility-mode tokens it accepts (the first one is the asset calls'
    default), `clients` the (id, secret) pairs of its token endpoint; with `cert` and `key` it
    serves TLS as localhost and its own calls trust `cert`. The process is handed to `cleanup`
    (a list whose entries the owner stops) before the wait for its port, and ended at once should
    the port never open."""

    def __init__(self, folder, *options, tokens=(TOKEN,), clients=(), cert=None, key=None,
                 cleanup=None, timeout=60):
        self.port = free_port()
        self.token = tokens[0] if tokens else None
        self.host = "localhost" if cert else "127.0.0.1"
        self.url = f"{'https' if cert else 'http'}://{self.host}:{self.port}"
        self.tls_context = ssl.create_default_context(cafile=str(cert)) if cert else None
        args = [PYTHON, SIM_DIR / "nuv_sim.py", "--port", self.port]
        for token in tokens:
            args += ["--compat-token", token]
        for client_id, secret in clients:
            args += ["--client", f"{client_id}:{secret}"]
        if cert:
            args += ["--cert", cert, "--key", key]
        self.log_path = Path(folder) / f"sim-{self.port}.log"
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([str(a) for a in [*args, *options]], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.link, self.assets, self.identity = SimLink(self), SimAssets(self), SimIdentity(self)
        if cleanup is not None:
            cleanup.append(self)
        try:
            wait_for_port(self.port, timeout, self.process)
        except BaseException:
            self.stop()
            raise

    @classmethod
    def for_assets(cls, folder, *options, seed=None, **kwargs):
        """The simulator nuv-assets is run against: its user's token and client credentials.
        With `seed` ({path below the seed folder: content}: "<asset>/<version>/<file>" and
        "<asset>/asset.json") its asset manager starts with those assets."""
        kwargs.setdefault("tokens", (ASSETS_TOKEN,))
        kwargs.setdefault("clients", ((ASSETS_CLIENT_ID, ASSETS_CLIENT_SECRET),))
        if seed is not None:
            options = ("--assets-seed", write_files(Path(folder) / "seed", seed), *options)
        return cls(folder, *options, **kwargs)

    def open(self, request, timeout=30):
        """urllib's answer to `request` (a URL or a Request) on this simulator."""
        return urllib.request.urlopen(request, timeout=timeout, context=self.tls_context)

    def get(self, path, timeout=30):
        with self.open(self.url + path, timeout) as answer:
            return json.loads(answer.read())

    def post(self, path, body, timeout=30):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with self.open(request, timeout) as answer:
            return json.loads(answer.read())

    def stop(self):
        """Ends the simulator (killed when it does not end on SIGTERM); again is a no-op."""
        end_process(self.process)
        self.log.close()


@pytest.fixture
def nuv_sim(tmp_path):
    """Starts simulators (NuvSim's arguments, the folder defaulting to the test's; `.for_assets`
    for NuvSim.for_assets); each is stopped at the end of the test, also one whose port never
    opened."""
    started = []

    def start(*options, folder=None, **kwargs):
        return NuvSim(folder or tmp_path, *options, cleanup=started, **kwargs)

    def for_assets(*options, folder=None, **kwargs):
        return NuvSim.for_assets(folder or tmp_path, *options, cleanup=started, **kwargs)

    start.for_assets = for_assets
    yield start
    for each in reversed(started):
        each.stop()


class LoggedAgent:
    """An agent process whose output goes to `folder`/agent.log: start it with start()."""

    def __init__(self, folder):
        self.log_path = folder / "agent.log"
        self.log = open(self.log_path, "w")
        self.proc = None

    def start(self, args, env):
        self.proc = subprocess.Popen([str(a) for a in args], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def text(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()


def wait_for_log(agent, predicate, timeout=30):
    """Waits until `predicate` holds for the agent's log, which it gives; fails should the agent
    end first."""
    def seen():
        assert agent.proc.poll() is None, agent.text()
        return predicate(agent.text())

    wait_until(seen, timeout, "the agent's log to show what the test waits for")
    return agent.text()


def error_lines(text, start):
    """The ERROR lines of the agent's log whose message starts with `start`."""
    return re.findall(r"^.*\[ERROR\]\[[^]]*\] \S+ " + re.escape(start) + ".*$", text, re.M)


def registrations(sim):
    """How many registrations the simulated server has received."""
    return sum(1 for f in sim.link.incoming() if '"register":true' in f["text"])


class Agent(LoggedAgent):
    """The built agent in the compatibility mode against `sim`, logging at DEBUG into agent.log.

    Without `tool` it starts no test tool; with it, `tool` is the drive executable, given
    `tool_args` after "--". It registers in DESIGN mode unless `design` is false."""

    def __init__(self, tmp_path, env, sim, *extra, name="e2e-agent", tool=None, design=True,
                 port=None, tool_args=()):
        super().__init__(tmp_path)
        self.port = port or free_port()
        args = [str(AGENT), "--compatibility-mode", "--no-ssl", "--server", f"127.0.0.1:{sim.port}",
                "--token", TOKEN, "--port", str(self.port), "--suite-root-folder", str(tmp_path)]
        if design:
            args.append("--design-mode")
        if tool:
            args += ["--driveExec", str(tool)]
        else:
            args += ["--no-start-vlf", "--driveExec", "/bin/sh"]
        if name:
            args += ["--name", name]
        args += list(extra)
        if tool_args:
            args += ["--", *tool_args]
        env = dict(env, AGENT_LOG_LEVEL="DEBUG")
        log_into_case_folder(env, tmp_path)
        self.start(args, env)


@pytest.fixture
def start(tmp_path, clean_env, agent_path):
    started = []

    def run(*sim_options, agent_options=(), name="e2e-agent", **agent_kwargs):
        sim = NuvSim(tmp_path, *sim_options, cleanup=started)
        agent = Agent(tmp_path, clean_env, sim, *agent_options, name=name, **agent_kwargs)
        started.append(agent)
        return sim, agent

    yield run
    for thing in reversed(started):
        thing.stop()


def registered(frames):
    return any(f["dir"] == "out" and '"registered"' in f["text"] for f in frames)


class AgentServer:
    """The simulated server seeded from the folder `seed`, with a registered agent; `action`
    sends one of the server's actions and gives the agent's reply."""

    def __init__(self, tmp_path, clean_env, seed):
        self.sim = NuvSim(tmp_path, "--assets-seed", seed)
        try:
            self.agent = Agent(tmp_path, clean_env, self.sim)
            self.sim.link.wait_for(registered)
        except BaseException:
            self.stop()
            raise
        self.suites = tmp_path / "suites"
        self.ident = 100

    def action(self, action, **arg):
        self.ident += 1
        message = {"action": action, "vorlanDriveMsgIdent": self.ident}
        if arg:
            message["arg"] = arg
        reply = self.sim.link.send(message)
        assert reply["vorlanDriveMsgIdent"] == self.ident
        return reply["msg"]

    def settled(self, timeout=30):
        """The download's status record once it is no longer IN_PROGRESS; AssertionError after
        `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            progress = self.action("download_asset_progress")
            if progress["status"] != 1:
                return progress
            time.sleep(0.05)
        raise AssertionError(f"the download did not end within {timeout} s")

    def stop(self):
        if getattr(self, "agent", None) is not None:
            self.agent.stop()
        self.sim.stop()


# ---- nuv-assets against the simulated asset manager ---------------------------------------------

ASSETS_TOKEN = "cli-e2e-token-5f3a"            # the simulator's user "compat:cli-"
ASSETS_CLIENT_ID = "assets-cli"
ASSETS_CLIENT_SECRET = "cli-client-s3cret-77"
ASSETS_API = "/asset_manager/api/v1"


def stored_files(server, asset, version):
    """{local path: bytes} of a version as the server's file area holds it (remote paths are
    plain text: the URL carries them percent-encoded)."""
    index = server.assets.rest(f"/assets/{asset}/versions/{version}/index")
    return {entry["local_path"]: server.assets.file(entry["remote_path"])
            for entry in index["entries"]}


@pytest.fixture
def nuv_assets(assets_cli_path, clean_env):
    """Runs nuv-assets with the clean environment plus the given variables; bytes out."""
    def run(*args, **env):
        return subprocess.run([str(assets_cli_path), *map(str, args)],
                              env=dict(clean_env, **env), capture_output=True, timeout=120)
    return run


def read_terminal(master, process, timeout=60):
    """Everything written to the terminal until the process ends and closes it."""
    data, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], deadline - time.monotonic())
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not chunk:
            break
        data += chunk
    process.wait(timeout=10)
    return data


def run_on_terminal(args, env, columns):
    """Runs `args` with standard error on a terminal `columns` wide; gives the exit status, the
    standard output and everything shown on the terminal."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        running = subprocess.Popen([str(a) for a in args], env=env, stdout=subprocess.PIPE,
                                   stderr=slave)
        os.close(slave)
        shown = read_terminal(master, running)
        out = running.stdout.read()
    finally:
        os.close(master)
    return running.returncode, out, shown


def live_redraws(shown, columns):
    """The texts of a line redrawn in place, after checking its form: no line end, every redraw
    at the line's start, ended by erasing the rest and narrower than the terminal, and the line
    erased at the end."""
    assert b"\n" not in shown
    assert shown.endswith(b"\r\x1b[K")
    redraws = [line for line in (part.removesuffix(b"\x1b[K") for part in shown.split(b"\r"))
               if line]
    assert redraws and all(len(line) < columns for line in redraws)
    return redraws


# ---- the simulated test tool's processes -------------------------------------------------------

# NUV_DRIVE_TOOL names a native drive stand-in (tools/sim/drive_standin) that the agent starts
# instead of fake_vlf.py: the Windows build's nuv-drive-standin.exe when NUV_AGENT is the Windows
# agent under Wine (tools/wine). NUV_DRIVE_TOOL_LAUNCH is how a test starts that tool itself
# (tools/wine/nuv-drive-standin); fake_vlf.py is started with Python.
FAKE_VLF = Path(os.environ.get("NUV_DRIVE_TOOL", SIM_DIR / "fake_vlf.py"))
TOOL_LAUNCH = ([PYTHON, str(FAKE_VLF)] if FAKE_VLF.suffix == ".py"
               else [os.environ.get("NUV_DRIVE_TOOL_LAUNCH", str(FAKE_VLF))])


def starts(record):
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text().splitlines() if line]


def wait_until(predicate, timeout=20, what="the condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def running(pid):
    """True while the process exists and is not a zombie (an orphan nobody reaps stays one)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


@pytest.fixture
def record(tmp_path):
    """The file the tool records its starts in; any recorded tool still running at the end (an
    agent that let one outlive it) is ended."""
    path = tmp_path / "starts.jsonl"
    yield path
    for start in starts(path):
        if running(start["pid"]):
            os.kill(start["pid"], signal.SIGKILL)
