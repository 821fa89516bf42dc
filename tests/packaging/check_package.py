#!/usr/bin/python3
"""Packs the already built programs into the Debian package and checks it: its exact file list and
version, lintian without errors, and the systemd user unit with `systemd-analyze verify`.

Registered with ctest (test "packaging"). It builds only the man pages (target nuv_man) and
reuses the programs in the build folder; nothing is rebuilt that is up to date.
"""
import argparse
import os
import plistlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Everything the package holds, directories with a trailing "/". A path that appears or goes
# away is a change of what an operator installs, so it is made here on purpose.
EXPECTED_PATHS = {
    "usr/",
    "usr/bin/",
    "usr/bin/nuv-agent",
    "usr/bin/nuv-assets",
    "usr/lib/",
    "usr/lib/systemd/",
    "usr/lib/systemd/user/",
    "usr/lib/systemd/user/nuv-agent.service",
    "usr/share/",
    "usr/share/doc/",
    "usr/share/doc/nuv-agent/",
    "usr/share/doc/nuv-agent/changelog.Debian.gz",
    "usr/share/doc/nuv-agent/copyright",
    "usr/share/doc/nuv-agent/examples/",
    "usr/share/doc/nuv-agent/examples/agent.env",
    "usr/share/doc/nuv-agent/examples/agent.ini",
    "usr/share/man/",
    "usr/share/man/man1/",
    "usr/share/man/man1/nuv-agent.1.gz",
    "usr/share/man/man1/nuv-assets.1.gz",
}

TOOLS = ["cpack", "dpkg-deb", "dpkg-shlibdeps", "help2man", "lintian", "man", "systemd-analyze"]


class CheckFailed(Exception):
    pass


def run(args, **kwargs):
    print("$ " + " ".join(str(a) for a in args), flush=True)
    return subprocess.run([str(a) for a in args], text=True, capture_output=True, **kwargs)


def must(result, what):
    if result.returncode != 0:
        raise CheckFailed(f"{what} failed with status {result.returncode}:\n"
                          f"{result.stdout}{result.stderr}")
    return result


def cache_value(build_dir: Path, name: str) -> str:
    text = (build_dir / "CMakeCache.txt").read_text()
    found = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", text, re.MULTILINE)
    if not found:
        raise CheckFailed(f"{name} is not in {build_dir}/CMakeCache.txt")
    return found.group(1)


def build_package(build_dir: Path, out_dir: Path) -> Path:
    must(run(["cmake", "--build", build_dir, "--target", "nuv_man"]), "building the man pages")
    must(run(["cpack", "-G", "DEB", "-B", out_dir], cwd=build_dir), "cpack")
    debs = sorted(out_dir.glob("*.deb"))
    if len(debs) != 1:
        raise CheckFailed(f"cpack made {len(debs)} packages, expected one: {debs}")
    return debs[0]


def check_contents(deb: Path, build_dir: Path) -> None:
    listing = must(run(["dpkg-deb", "-c", deb]), "dpkg-deb -c").stdout
    paths = set()
    for line in listing.splitlines():
        # mode owner size date time path
        path = line.split(None, 5)[5]
        paths.add(path[2:] if path.startswith("./") else path)
    missing, extra = EXPECTED_PATHS - paths, paths - EXPECTED_PATHS
    if missing or extra:
        raise CheckFailed(f"file list differs: missing {sorted(missing)}, unexpected {sorted(extra)}")

    fields = {}
    for name in ("Package", "Version", "Architecture"):
        fields[name] = must(run(["dpkg-deb", "-f", deb, name]), "dpkg-deb -f").stdout.strip()
    version = cache_value(build_dir, "NUV_AGENT_VERSION")
    if fields["Package"] != "nuv-agent" or fields["Version"] != version:
        raise CheckFailed(f"package {fields['Package']} {fields['Version']}, "
                          f"expected nuv-agent {version}")
    expected_name = f"nuv-agent_{version}_{fields['Architecture']}.deb"
    if deb.name != expected_name:
        raise CheckFailed(f"package file {deb.name}, expected {expected_name}")
    print(f"file list: {len(paths)} paths as expected; {fields}")


def check_lintian(deb: Path, work: Path) -> None:
    # lintian's own status is not relied on alone: any "E:" line is a failure. Its temporary
    # files go to the work folder: Debian 12's lintian leaves some of its ELF index files
    # (mldbm-elf-*) behind now and then.
    scratch = work / "lintian-tmp"
    scratch.mkdir()
    result = run(["lintian", "--fail-on", "error", "--no-tag-display-limit", deb],
                 env=dict(os.environ, TMPDIR=str(scratch)))
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    for line in tags:
        print("lintian: " + line)
    errors = [line for line in tags if line.startswith("E: ")]
    if result.returncode != 0 or errors:
        raise CheckFailed(f"lintian reports errors (status {result.returncode}):\n"
                          f"{result.stdout}{result.stderr}")
    print(f"lintian: no errors, {len(tags)} other tags")


def check_unit(deb: Path, work: Path) -> None:
    """`systemd-analyze verify` of the packaged unit, as the user manager would load it.

    verify checks that ExecStart names an executable file, and it opens the man page that
    Documentation= names. /usr/bin/nuv-agent does not exist on the machine that packs, so the unit
    is verified from the unpacked package: a copy whose ExecStart points at the unpacked program
    (after checking that the unit names a program the package installs), with MANPATH at the
    unpacked man pages. `--root` cannot serve: it is not supported for user units.
    """
    tree = work / "root"
    must(run(["dpkg-deb", "-x", deb, tree]), "dpkg-deb -x")
    unit_text = (tree / "usr/lib/systemd/user/nuv-agent.service").read_text()
    exec_starts = re.findall(r"^ExecStart=(\S+)", unit_text, re.MULTILINE)
    if exec_starts != ["/usr/bin/nuv-agent"]:
        raise CheckFailed(f"the unit's ExecStart programs are {exec_starts}, "
                          "expected the packaged /usr/bin/nuv-agent")
    units = work / "units"
    units.mkdir()
    (units / "nuv-agent.service").write_text(
        unit_text.replace("ExecStart=/usr/bin/", f"ExecStart={tree}/usr/bin/"))
    runtime = work / "runtime"  # the user manager's runtime folder, which verify needs
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), MANPATH=str(tree / "usr/share/man"))
    result = run(["systemd-analyze", "--user", "verify", units / "nuv-agent.service"], env=env)
    # verify exits 0 after warnings such as an unknown key or a value it cannot parse, which it
    # ignores: any output is a failure.
    output = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or output:
        raise CheckFailed(f"systemd-analyze verify (status {result.returncode}):\n{output}")
    print("systemd-analyze verify: clean")


def check_installed_settings(work: Path) -> None:
    """The operator's road without systemd: the example INI and environment file where the unit
    reads them, and the unit's own ExecStart command run from the unpacked package.

    The test home has no test tool, so the agent stops at its drive executable check, after it has
    logged its settings line and before any network use. That line must show the example's
    values, read from the INI file by its real keys, and the secrets must appear nowhere.
    """
    tree, home = work / "root", work / "home"
    settings_dir = home / ".config/nuv-agent"
    settings_dir.mkdir(parents=True)
    examples = tree / "usr/share/doc/nuv-agent/examples"
    shutil.copy(examples / "agent.ini", settings_dir / "agent.ini")

    secrets = {"NUV_AGENT_CLIENT_SECRET": "agent-s3cret-value",
               "NUV_VLF_CLIENT_SECRET": "vlf-s3cret-value"}
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "AGENT_LOG_FILE": str(work / "agent.log"),
           "VORLANDRIVE_EXEC": str(home / "no-test-tool-here")}
    for line in (examples / "agent.env").read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            name, _, value = line.partition("=")
            env[name] = value or secrets[name]
    if not set(secrets) <= env.keys():
        raise CheckFailed(f"the example environment file does not set {sorted(secrets)}")

    unit_text = (tree / "usr/lib/systemd/user/nuv-agent.service").read_text()
    exec_start = re.search(r"^ExecStart=(.*)$", unit_text, re.MULTILINE).group(1)
    args = shlex.split(exec_start.replace("%h", str(home)))
    args[0] = str(tree) + args[0]
    result = run(args, env=env, cwd=home)
    output = result.stdout + result.stderr
    print(output, end="")
    expected = [
        "Arguments server=nuv.example.com name=lab-pc-7 ",
        " tokenUrl=https://keycloak.example.com/realms/nuv/protocol/openid-connect/token"
        " execution environment ID=42",
        "The Vorlan Functional drive executable was not found at",
    ]
    missing = [text for text in expected if text not in output]
    if result.returncode != 1 or missing:
        raise CheckFailed(f"the packaged agent with the example settings: status "
                          f"{result.returncode}, missing {missing}")
    for text in ("Error loading .ini", "WARNING", "WARNI"):
        if text in output:
            raise CheckFailed(f"reading the example settings gave a warning: {text}")
    log = (work / "agent.log").read_text()
    leaked = [name for name, value in secrets.items() if value in output or value in log]
    if leaked:
        raise CheckFailed(f"secrets {leaked} reached the agent's output or log")
    print("example settings: read as expected, secrets not shown")


def check_other_service_files() -> None:
    """The launchd and Task Scheduler files are not packaged and cannot be tried here; a typing
    slip that leaves them unreadable is caught at least."""
    with open(ROOT / "packaging/macos/com.vorlan.nuv-agent.plist", "rb") as f:
        plistlib.load(f)
    ElementTree.parse(ROOT / "packaging/windows/nuv-agent-task.xml")
    print("LaunchAgent and scheduled task files load")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print(f"missing tools {missing}: run scripts/setup", file=sys.stderr)
        return 1
    work = Path(tempfile.mkdtemp(prefix="nuv-package-"))
    try:
        deb = build_package(args.build_dir.resolve(), work / "out")
        check_contents(deb, args.build_dir)
        check_lintian(deb, work)
        check_unit(deb, work)
        check_installed_settings(work)
        check_other_service_files()
    except CheckFailed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        if args.keep:
            print(f"work folder: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
