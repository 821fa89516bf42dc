#!/usr/bin/python3
"""Checks the Windows zip and MSI that scripts/package-windows made: the zip's exact file list and
fixed time stamps, that both programs are stripped 64-bit Windows console programs, that the text
files are the source tree's with Windows line ends, that the scheduled task runs the installed
agent in the user's session without a stored password, and that the MSI installs exactly the
zip's files into "Program Files\\nuv-agent", registers nothing, and carries the build's version.

Builds nothing: it reads BUILD/package/nuv-agent-<version>-win64.{zip,msi}, BUILD being
NUV_WINDOWS_BUILD_DIR (default build-windows). Skipped only when that package was not made.
  scripts/package-windows [BUILD] && /usr/bin/python3 -m pytest -q tests/packaging/check_windows_package.py
"""
import os
import re
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("NUV_WINDOWS_BUILD_DIR", ROOT / "build-windows")).resolve()
WXS = ROOT / "packaging/windows/nuv-agent.wxs"

# The one folder of the zip, which is also the installed folder's name under Program Files.
TOP = "nuv-agent"
PROGRAMS = ["nuv-agent.exe", "nuv-assets.exe"]
# Each shipped text file and its source. A file that appears or goes away changes what an operator
# installs, so it is changed here on purpose.
TEXT_FILES = {
    "README.txt": ROOT / "packaging/windows/README.txt",
    "agent.ini": ROOT / "packaging/examples/agent.ini",
    "nuv-agent-task.xml": ROOT / "packaging/windows/nuv-agent-task.xml",
}
FILES = sorted(PROGRAMS + list(TEXT_FILES))
INSTALLED_AGENT = r"C:\Program Files\nuv-agent\nuv-agent.exe"
TASK_NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
# Tables through which an MSI registers something beyond copying files.
REGISTERING_TABLES = ["ServiceInstall", "ServiceControl", "Registry", "Shortcut", "CustomAction",
                      "Environment", "CreateFolder", "RemoveFile"]


def version() -> str:
    cache = BUILD / "CMakeCache.txt"
    found = re.search(r"^NUV_AGENT_VERSION:[A-Z]+=(.*)$", cache.read_text(), re.MULTILINE)
    assert found, f"NUV_AGENT_VERSION is not in {cache}"
    return found.group(1)


def package(suffix: str) -> Path:
    if not (BUILD / "CMakeCache.txt").is_file():
        pytest.skip(f"no Windows build folder at {BUILD}: run scripts/build-windows "
                    "(or set NUV_WINDOWS_BUILD_DIR), then scripts/package-windows")
    path = BUILD / "package" / f"nuv-agent-{version()}-win64.{suffix}"
    if not path.is_file():
        pytest.skip(f"{path} has not been built: run scripts/package-windows {BUILD}")
    return path


@pytest.fixture(scope="module")
def zip_contents():
    """name -> (ZipInfo, bytes) of every entry of the zip."""
    with zipfile.ZipFile(package("zip")) as archive:
        return {info.filename: (info, archive.read(info)) for info in archive.infolist()}


def msi(*args: str) -> str:
    # In UTC: msiinfo shows the summary's times in the local zone.
    return subprocess.run(["msiinfo", args[0], str(package("msi")), *args[1:]],
                          capture_output=True, text=True, check=True,
                          env=dict(os.environ, TZ="UTC")).stdout


def msi_table(name: str) -> list[dict]:
    """The rows of one MSI table as `msiinfo export` writes it: column names, column types, the
    table's name and key columns, then one tab-separated line per row. A table the package does
    not have has no rows."""
    if name not in msi("tables").split():
        return []
    lines = msi("export", name).splitlines()
    columns = lines[0].split("\t")
    assert lines[2].split("\t")[0] == name, f"unexpected export of {name}: {lines[:3]}"
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def pe_facts(data: bytes) -> dict:
    """Machine, subsystem and section names (long names resolved) of a PE image."""
    assert data[:2] == b"MZ", "no DOS header"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
    machine, sections, _, symbols, symbol_count, optional_size, _ = struct.unpack_from(
        "<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    strings = symbols + 18 * symbol_count  # the COFF string table follows the symbol table
    names = []
    for i in range(sections):
        raw = data[optional + optional_size + 40 * i:][:8].rstrip(b"\0")
        if raw.startswith(b"/") and symbols:
            start = strings + int(raw[1:])
            raw = data[start:data.index(b"\0", start)]
        names.append(raw.decode())
    return {"machine": machine, "magic": magic, "subsystem": subsystem, "sections": names}


def test_the_zip_holds_one_folder_with_exactly_the_shipped_files_at_one_fixed_time(zip_contents):
    assert sorted(zip_contents) == [f"{TOP}/"] + [f"{TOP}/{name}" for name in FILES]
    stamps = {info.date_time for info, _ in zip_contents.values()}
    assert len(stamps) == 1, f"the entries carry different times: {stamps}"
    for name, (info, _) in zip_contents.items():
        mode = info.external_attr >> 16
        expected = 0o40755 if name.endswith("/") else 0o100755 if name.endswith(".exe") else 0o100644
        assert mode == expected, f"{name}: mode {oct(mode)}"


@pytest.mark.parametrize("program", PROGRAMS)
def test_programs_are_stripped_64_bit_windows_console_programs(zip_contents, program, tmp_path):
    data = zip_contents[f"{TOP}/{program}"][1]
    exe = tmp_path / program
    exe.write_bytes(data)
    described = subprocess.run(["file", "-b", str(exe)], capture_output=True, text=True,
                               check=True).stdout
    assert described.startswith("PE32+ executable (console) x86-64"), described
    assert "for MS Windows" in described, described
    facts = pe_facts(data)
    assert (facts["machine"], facts["magic"], facts["subsystem"]) == (0x8664, 0x20B, 3)
    assert ".text" in facts["sections"]
    debug = [name for name in facts["sections"] if name.startswith((".debug", ".zdebug"))]
    assert not debug, f"{program} still holds debug sections {debug}"


@pytest.mark.parametrize("name", sorted(TEXT_FILES))
def test_text_files_are_the_source_trees_with_windows_line_ends(zip_contents, name):
    data = zip_contents[f"{TOP}/{name}"][1]
    assert data.count(b"\n") == data.count(b"\r\n") > 0, f"{name} has lines without CR LF"
    assert data.replace(b"\r\n", b"\n") == TEXT_FILES[name].read_bytes()


def test_the_task_starts_the_installed_agent_at_logon_in_the_users_session(zip_contents):
    task = ElementTree.fromstring(zip_contents[f"{TOP}/nuv-agent-task.xml"][1])
    commands = [c.text.strip('"') for c in task.findall("t:Actions/t:Exec/t:Command", TASK_NS)]
    assert commands == [INSTALLED_AGENT]
    assert task.find("t:Triggers/t:LogonTrigger", TASK_NS) is not None
    principals = task.findall("t:Principals/t:Principal", TASK_NS)
    # InteractiveToken: the user's own logon session and desktop; no password is stored.
    assert [p.findtext("t:LogonType", namespaces=TASK_NS) for p in principals] == [
        "InteractiveToken"]
    assert task.findtext("t:Settings/t:ExecutionTimeLimit", namespaces=TASK_NS) == "PT0S"


def test_the_msi_installs_the_zips_files_into_program_files(zip_contents, tmp_path):
    subprocess.run(["msiextract", "-C", str(tmp_path), str(package("msi"))], check=True,
                   capture_output=True)
    extracted = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert extracted == [f"{TOP}/{name}" for name in FILES]
    for name in extracted:
        assert (tmp_path / name).read_bytes() == zip_contents[name][1], f"{name} differs"

    folders = {row["Directory"]: row for row in msi_table("Directory")}
    components = {row["Component"]: row for row in msi_table("Component")}
    files = msi_table("File")
    assert sorted(row["FileName"] for row in files) == FILES
    for row in files:
        assert int(row["FileSize"]) == len(zip_contents[f"{TOP}/{row['FileName']}"][1]), row
        component = components[row["Component_"]]
        assert int(component["Attributes"]) & 256, f"{component} is not a 64-bit component"
        chain, folder = [], component["Directory_"]
        while folder:
            chain.append(folders[folder]["DefaultDir"] if folder != "ProgramFiles64Folder"
                         else folder)
            folder = folders[folder]["Directory_Parent"]
        assert chain == ["nuv-agent", "ProgramFiles64Folder", "SourceDir"], row


def test_the_msi_carries_the_builds_version_and_registers_nothing():
    properties = {row["Property"]: row["Value"] for row in msi_table("Property")}
    parts = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(?:-(\d+))?", version())
    assert parts, version()
    expected = ".".join(part or "0" for part in parts.groups())
    upgrade_code = "{" + re.search(r'UpgradeCode="([0-9A-F-]+)"', WXS.read_text()).group(1) + "}"
    assert properties["ProductVersion"] == expected
    assert properties["UpgradeCode"] == upgrade_code
    assert properties["ALLUSERS"] == "1"  # per machine
    # A 64-bit package: otherwise Windows Installer refuses its 64-bit components.
    assert re.search(r"^Template: x64;", msi("suminfo"), re.MULTILINE)
    # An earlier nuv-agent, a new package revision included (Windows Installer ignores the fourth
    # field), is found for removal: the row's maximum is this version, included (512).
    upgrades = [row for row in msi_table("Upgrade")
                if row["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
    assert [(row["UpgradeCode"], row["VersionMax"]) for row in upgrades] == [
        (upgrade_code, expected)]
    assert int(upgrades[0]["Attributes"]) & 512
    for table in REGISTERING_TABLES:
        assert msi_table(table) == [], f"the MSI registers something through {table}"
    features = msi_table("Feature")
    assert [row["Level"] for row in features] == ["1"]


def test_the_msi_is_stamped_with_the_zips_fixed_time(zip_contents):
    # Otherwise the time of the packing run would be in the summary, and the same sources would
    # not give the same MSI.
    (stamp,) = {info.date_time for info, _ in zip_contents.values()}
    summary = msi("suminfo")
    for field in ("Created", "Last saved"):
        shown = re.search(rf"^{field}: (.+)$", summary, re.MULTILINE)
        assert shown, summary
        when = time.strptime(shown.group(1).strip(), "%a %b %d %H:%M:%S %Y")
        # A zip keeps seconds in steps of two.
        assert (*when[:5], when[5] // 2 * 2) == stamp, (field, shown.group(1), stamp)


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
