"""Start-up of the built agent: exit statuses, messages on stderr, the log file and --help."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import UNDER_WINE, user_folders, user_home, user_log_folder  # noqa: E402

SECRETS = ("agent-s3cret", "vlf-s3cret", "tok-s3cret")
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[MainThread  \]\[(DEBUG|INFO |WARNI|ERROR|CRITI)\]"
                  r"\[root\] src/\S+\.cpp ")  # the source path relative to the repository


def message(line):
    """The message of a log line, after checking the layout before it."""
    match = LINE.match(line)
    assert match, line
    return line[match.end():]


def run(agent_path, args, env, cwd=None):
    return subprocess.run([str(agent_path), *args], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=30)


def log_files(env):
    return sorted(user_log_folder(env).glob("log_*.txt"))


def windows_form(path):
    """`path` (a Linux path) as the Windows program names it under Wine: on drive C: when it lies
    in the prefix's drive_c, else on Z:, Wine's drive for the whole Linux tree."""
    drive_c = Path(os.environ["WINEPREFIX"]) / "drive_c"
    path = Path(path)
    if path.is_relative_to(drive_c):
        return "C:\\" + "\\".join(path.relative_to(drive_c).parts)
    return "Z:" + str(path).replace("/", "\\")


def shown(path):
    """`path` as the program under test prints it."""
    return windows_form(path) if UNDER_WINE else str(path)


@pytest.fixture
def user_logs(clean_env):
    """The agent's default log folder with `clean_env`, holding no log file when the case starts.
    Under Wine it is the prefix's own, shared by every case of the `user_folders` group: what the
    agent adds to the application's folder there (logs, folders, cached files) is removed after
    the case."""
    folder = user_log_folder(clean_env)
    application = folder.parent.parent  # vorlan (Wine), or the cache folder
    for log in log_files(clean_env):
        log.unlink()
    before = set(application.rglob("*")) | ({application} if application.exists() else set())
    yield folder
    after = set(application.rglob("*")) | ({application} if application.exists() else set())
    for path in sorted(after - before, reverse=True):
        if not path.is_dir():
            path.unlink(missing_ok=True)
        elif not any(path.iterdir()):  # deepest first; one that an agent of another case has
            path.rmdir()               # just written to (a shared cache) stays


@pytest.fixture
def drive_exec(tmp_path):
    path = tmp_path / "runscript"
    path.write_text("#!/bin/sh\n")
    return path


@pytest.fixture
def ini_env(clean_env, tmp_path):
    """The default mode with every setting in a two-section INI file."""
    ini = tmp_path / "agent.ini"
    ini.write_text(
        "[DEFAULT]\ntoken_url = https://kc.example/t\nagent_client_id = agent\n"
        f"agent_client_secret = {SECRETS[0]}\nvlf_client_id = vlf\n"
        f"vlf_client_secret = {SECRETS[1]}\n"
        "[lab]\nhost_url = https://nuv.example:8443\nenv_id = 7\nenv_name = lab-pc\n"
        "[other]\nhost_url = https://nuv.example:8443\nenv_id = 8\nenv_name = other-pc\n")
    clean_env["NUV_AGENT_CONFIG_FILE"] = str(ini)
    return clean_env


def test_help_lists_every_option_and_exits_0(agent_path, clean_env):
    result = run(agent_path, ["--help"], clean_env)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: nuv-agent [-h] [-s SERVER] [-p PORT]")
    assert "\nVorlan NUV Agent\n" in result.stdout
    for option in ("--host-url", "--driveExec", "--env_name", "--no-ssl", "--no-vlfgui", "--debug",
                   "--no-start-vlf", "--design-mode", "--suite-root-folder", "--token",
                   "--retry-auth", "--compatibility-mode", "--file", "--env-id", "--token-url"):
        assert option in result.stdout
    assert result.stderr == ""


@pytest.mark.parametrize("args,env,status,message", [
    (["--port", "x"], {}, 2, "nuv-agent: error: argument -p/--port: invalid int value: 'x'\n"),
    ([], {"VORLANDRIVE_PORT": "5x"}, 2,
     "nuv-agent: error: argument -p/--port: invalid int value: '5x'\n"),
    (["--server"], {}, 2, "nuv-agent: error: argument -s/--server/--host-url: expected one argument\n"),
    (["--no", "x"], {}, 2,
     "nuv-agent: error: ambiguous option: --no could match --no-ssl, --no-vlfgui, --no-start-vlf\n"),
    (["--bogus", "word", "--", "-x"], {}, 1, "Invalid argument(s): ['--bogus', 'word']\n"),
    ([], {}, 1, "[host_url] not found in CLI args, env vars, or config file.\n"),
    (["--compatibility-mode", "-e", "{drive}"], {}, 1, "Missing auth token\n"),
    ([], {"NUV_COMPATIBILITY_MODE": "1", "VORLANDRIVE_EXEC": "{drive}"}, 1, "Missing auth token\n"),
])
@user_folders  # some log into the default folder before they end
def test_refused_start_ups(agent_path, clean_env, drive_exec, args, env, status, message,
                           user_logs):
    clean_env.update({k: v.format(drive=drive_exec) for k, v in env.items()})
    result = run(agent_path, [a.format(drive=drive_exec) for a in args], clean_env)
    assert result.returncode == status
    assert result.stderr.endswith(message)
    if status == 2:
        assert result.stderr.startswith("usage: nuv-agent [-h]")


@user_folders
def test_missing_ini_file_warns_and_the_log_still_follows(agent_path, clean_env, drive_exec,
                                                          user_logs):
    clean_env.update({"NUV_HOST_URL": "http://nuv:8080", "NUV_TOKEN_URL": "https://kc/t",
                      "NUV_AGENT_CLIENT_ID": "a", "NUV_AGENT_CLIENT_SECRET": SECRETS[0],
                      "NUV_VLF_CLIENT_ID": "v", "NUV_VLF_CLIENT_SECRET": SECRETS[1],
                      "NUV_EXEC_ENV_NAME": "box", "NUV_EXEC_ENV_ID": "4",
                      "VORLANDRIVE_EXEC": str(drive_exec)})
    result = run(agent_path, [], clean_env)
    assert result.returncode == 1
    # The default file is in the home folder, in the platform's path form.
    default_ini = shown(user_home(clean_env) / ".vorlanNUV.ini")
    assert result.stderr.startswith(
        f"Error loading .ini config file. Specified --file not found at {default_ini}.\n"
        "Setting [host_url] was passed from both CLI args and env vars. Using  [host_url] setting "
        "from command line arguments. \n")
    [log] = log_files(clean_env)
    text = log.read_text()
    assert "Arguments server=nuv:8080 name=box port=5400, ssl=False " in text
    assert not any(secret in text + result.stderr for secret in SECRETS)


@user_folders
def test_default_mode_logs_banner_and_settings_then_stops_before_the_link(
        agent_path, ini_env, drive_exec, user_logs):
    ini_env["NUV_EXEC_ENV_ID"] = "7"
    result = run(agent_path, ["-s", "https://nuv.example:8443", "-e", str(drive_exec), "--",
                              "-vlf", "x y"], ini_env)
    assert result.returncode == 1
    [log] = log_files(ini_env)
    assert re.fullmatch(r"log_\d{8}_\d{6}\.txt", log.name)
    lines = log.read_text().splitlines()
    assert "[INFO ][root]" in lines[0] and "[INFO ][root]" in lines[1]
    assert message(lines[0]) == "Running Vorlan NUV agent version 6.5.0-3, build 4038640141"
    assert message(lines[1]) == (
        f"Arguments server=nuv.example:8443 name=lab-pc port=5400, ssl=True vlfgui=True "
        f"driveExec={drive_exec} startVLF=True designMode=False suiteRootFolder= retryAuth=False "
        "extra vlf args=['-vlf', 'x y'] compatibilityMode=False tokenUrl=https://kc.example/t "
        "execution environment ID=7")
    # Console and file carry the same lines; no secret anywhere.
    # (start-up then ends on the unreachable identity server, whose error follows on stderr)
    assert all(line in result.stderr.splitlines() for line in lines)
    assert not any(secret in log.read_text() + result.stderr for secret in SECRETS)


@user_folders
def test_missing_drive_executable_ends_with_status_1(agent_path, ini_env, tmp_path, user_logs):
    missing = tmp_path / "no" / "runscript"
    result = run(agent_path, ["--no-start-vlf", "-e", str(missing), "-s", "https://nuv.example:8443",
                              "--env-id", "8"], ini_env)
    assert result.returncode == 1
    [log] = log_files(ini_env)
    last = log.read_text().splitlines()[-1]
    assert "[ERROR][root]" in last
    assert message(last) == f'The Vorlan Functional drive executable was not found at "{missing}"'
    assert "name=other-pc" in log.read_text()


@pytest.mark.parametrize("level,debug,banner_logged", [
    ("ERROR", False, False), ("ERROR", True, True), ("WARN", False, False), ("DEBUG", False, True),
])
@user_folders
def test_log_level_from_environment_and_debug_flag(agent_path, clean_env, drive_exec, level, debug,
                                                   banner_logged, user_logs):
    clean_env["AGENT_LOG_LEVEL"] = level
    args = ["--compatibility-mode", "-e", str(drive_exec)] + (["--debug"] if debug else [])
    result = run(agent_path, args, clean_env)
    assert result.returncode == 1
    [log] = log_files(clean_env)
    assert ("Running Vorlan NUV agent" in log.read_text()) == banner_logged


@user_folders
def test_unknown_log_level_writes_no_log_file(agent_path, clean_env, drive_exec, user_logs):
    clean_env["AGENT_LOG_LEVEL"] = "verbose"
    result = run(agent_path, ["--compatibility-mode", "-e", str(drive_exec)], clean_env)
    assert result.returncode == 1
    assert "Unknown level: 'verbose'" in result.stderr
    assert not Path(clean_env["XDG_CACHE_HOME"]).exists()
    assert log_files(clean_env) == []


def test_log_file_given_by_bare_name_goes_to_working_directory(agent_path, clean_env, drive_exec,
                                                              tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    clean_env["AGENT_LOG_FILE"] = "agent.log"
    result = run(agent_path, ["--compatibility-mode", "--token", "t", "-e", str(drive_exec)],
                 clean_env, cwd=work)
    assert result.returncode == 1
    assert "Running Vorlan NUV agent" in (work / "agent.log").read_text()
    assert sorted(p.name for p in work.iterdir()) == ["agent.log"]


def test_unwritable_log_folder_is_a_clear_error(agent_path, clean_env, drive_exec, tmp_path):
    (tmp_path / "plain").write_text("")
    clean_env["AGENT_LOG_FILE"] = str(tmp_path / "plain" / "logs" / "agent.log")
    result = run(agent_path, ["--compatibility-mode", "--token", "t", "-e", str(drive_exec)],
                 clean_env)
    assert result.returncode == 1
    assert f"Cannot create the log folder '{tmp_path}/plain/logs'" in result.stderr


@pytest.mark.parametrize("ini,place", [
    ("[lab]\nhost_url = https://nuv.example\nagent_client_secret = p$ssw0rd-x\n",
     "option 'agent_client_secret' in section 'lab' ('{ini}' [line  3]): '$' must be followed"),
    ("[lab]\nhost_url = https://nuv.example\np$ssw0rd-x\n", "[line  3]: no '=' or ':' in the line"),
    ("agent_client_secret = p$ssw0rd-x\n[lab]\n", "line: 1, option 'agent_client_secret'"),
])
@user_folders
def test_ini_errors_name_the_place_but_never_the_value(agent_path, clean_env, tmp_path, drive_exec,
                                                       ini, place, user_logs):
    path = tmp_path / "agent.ini"
    path.write_text(ini)
    clean_env.update({"NUV_AGENT_CONFIG_FILE": str(path), "VORLANDRIVE_EXEC": str(drive_exec)})
    result = run(agent_path, [], clean_env)
    assert result.returncode == 1
    assert "Error loading .ini config file. " in result.stderr
    # The file is named as Python's repr names it: each backslash (Windows) doubled.
    assert place.format(ini=shown(path).replace("\\", "\\\\")) in result.stderr
    logs = "".join(log.read_text() for log in log_files(clean_env))
    assert "ssw0rd" not in result.stderr + result.stdout + logs
