"""The simulated Versioned Asset Manager (tools/sim/sim_assets.py) on its own: its store behaves
like the service (uploads unpacked, saves applied to the index, locks enforced) and its fault
switches do what the client tests rely on."""
import hashlib
import http.client
import io
import json
import tarfile
import threading
import time
import urllib.parse
import uuid

import pytest

from conftest import NuvSim, write_files

TOKEN = "sometoken"          # user "compat:some"
OTHER = "othertoken"         # user "compat:othe"
API = "/asset_manager/api/v1"
VLF_RULES = b"*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/"


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def segment(name):
    """A name as the client puts it into a path: percent-encoded, its "/" kept."""
    return urllib.parse.quote(name, safe="/")


def file_url(remote_path):
    """The file area's URL of a remote path: every byte but the unreserved characters and "/"
    percent-encoded (UTF-8), as the client sends it."""
    return "/assets" + urllib.parse.quote(remote_path, safe="/")


def tar_gz(files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, content in files.items():
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):          # ("link", target)
                info.type, info.linkname = tarfile.SYMTYPE, content[1]
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


@pytest.fixture
def sim(nuv_sim):
    """Starts a simulator that knows both users' tokens, with extra options; gives the starter."""
    return lambda *options: nuv_sim(*options, tokens=(TOKEN, OTHER))


def write_seed(root):
    """Two versions of "My Suite" (the second depending on Lib 1.0) and one of Lib."""
    files = {
        "My Suite/v1/dir/a b.txt": b"unchanged\n",
        "My Suite/v1/Scripts/Login.script": b"old\n",
        "My Suite/v2/dir/a b.txt": b"unchanged\n",
        "My Suite/v2/Scripts/Login.script": b"new login\n",
        "My Suite/v2/100%.txt": b"percent\n",
        "My Suite/asset.json": json.dumps({"dependencies": {"v2": [["Lib", "1.0"]]}}).encode(),
        "Lib/1.0/lib.txt": b"lib\n",
        "Lib/1.0/.vamignore": b"*.tmp",
        "Lib/asset.json": b'{"asset_type": "Generic"}',
    }
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


@pytest.fixture
def seeded(sim, tmp_path):
    return sim("--assets-seed", write_seed(tmp_path / "seed"))


def entries_by_path(index):
    return {e["local_path"]: e for e in index["entries"]}


def test_seeded_asset_reads_back_with_its_files(seeded):
    asset = seeded.assets.api("GET", "/assets/My%20Suite").json()
    assert asset["asset_type"] == "VLF Suite" and asset["suite_type"] == "VAM"
    assert asset["latest_version"]["name"] == "v2"
    assert asset["latest_version"]["url"].startswith(f"/{asset['id']}/versions/")
    versions = seeded.assets.api("GET", "/assets/My%20Suite/versions").json()
    assert [v["name"] for v in versions] == ["v1", "v2"]
    assert versions[0]["created"] < versions[1]["created"]
    assert versions[1]["created"].endswith("+00:00")

    v1 = entries_by_path(seeded.assets.api("GET", "/assets/My%20Suite/versions/v1/index").json())
    index = seeded.assets.api("GET", "/assets/My%20Suite/versions/v2/index").json()
    assert index["version_url"] == versions[1]["url"]
    v2 = entries_by_path(index)
    assert sorted(v2) == [".vamignore", "100%.txt", "Scripts/Login.script", "dir/a b.txt"]
    assert v2["Scripts/Login.script"]["checksum"] == sha1(b"new login\n")
    assert v2["Scripts/Login.script"]["size"] == len(b"new login\n")
    # Unchanged content keeps the remote path of the version that stored it.
    assert v2["dir/a b.txt"]["remote_path"] == v1["dir/a b.txt"]["remote_path"]
    assert v2["dir/a b.txt"]["remote_path"].startswith(versions[0]["url"] + "/files/")
    # Remote paths are plain text: the local path joined with no quoting.
    assert v2["100%.txt"]["remote_path"] == versions[1]["url"] + "/files/100%.txt"

    for local_path, content in [("dir/a b.txt", b"unchanged\n"), ("100%.txt", b"percent\n"),
                                (".vamignore", VLF_RULES)]:
        got = seeded.assets.call("GET", file_url(v2[local_path]["remote_path"]), token=None)
        assert (got.status, got.body) == (200, content)
    lib_index = seeded.assets.api("GET", "/assets/Lib/versions/1.0/index").json()
    lib_rules = seeded.assets.call("GET", file_url(entries_by_path(lib_index)[".vamignore"]
                                                   ["remote_path"]), token=None)
    assert lib_rules.body == b"*.tmp"

    # The latest version's file by its twice-encoded path, and the raw path in the log.
    got = seeded.assets.api("GET", "/assets/My%20Suite/latest_version/files/dir%252Fa%2520b.txt")
    assert (got.status, got.body) == (200, b"unchanged\n")
    assert seeded.assets.requests()[-1]["path"].endswith(
        "/latest_version/files/dir%252Fa%2520b.txt")
    once = seeded.assets.api("GET", "/assets/My%20Suite/latest_version/files/dir/a%20b.txt")
    assert once.status == 404

    dependencies = seeded.assets.api("GET", "/assets/My%20Suite/versions/v2/dependencies").json()
    assert [(d["asset"]["name"], d["name"]) for d in dependencies] == [("Lib", "1.0")]
    dependants = seeded.assets.api("GET", "/assets/Lib/versions/1.0/dependants").json()
    assert [(d["asset"]["name"], d["name"]) for d in dependants] == [("My Suite", "v2")]
    scripts = seeded.assets.api("GET", "/assets/My%20Suite/latest_version/scripts").json()
    assert [(s["version"]["asset"]["name"], s["scripts"]) for s in scripts] == [
        ("My Suite", ["Login"]), ("Lib", [])]
    by_id = seeded.assets.api("GET", "/versions/" + versions[0]["url"].rsplit("/", 1)[1]).json()
    assert by_id["name"] == "v1" and by_id["asset"]["name"] == "My Suite"


@pytest.mark.parametrize("query, names", [
    ("include_archived=False&suite_type=VAM", ["Lib", "My Suite"]),
    ("include_archived=False&asset_type_name=VLF+Suite&suite_type=VAM", ["My Suite"]),
    ("include_archived=False&asset_name=Li&suite_type=VAM", ["Lib"]),
    ("include_archived=False&suite_type=GIT", []),
])
def test_list_assets_filters(seeded, query, names):
    assert [a["name"] for a in seeded.assets.api("GET", "/assets?" + query).json()] == names


def test_archived_assets_are_listed_only_on_request(seeded):
    archived = seeded.assets.api("PUT", "/assets/Lib", json_body={"is_archived": True}).json()
    assert archived["is_archived"] is True
    listed = seeded.assets.api("GET", "/assets?include_archived=False").json()
    assert [a["name"] for a in listed] == ["My Suite"]
    listed = seeded.assets.api("GET", "/assets?include_archived=True").json()
    assert [a["name"] for a in listed] == ["Lib", "My Suite"]
    refused = seeded.assets.api("GET", "/assets/Lib/versions/1.0/index")
    assert refused.json()["type"] == "error/asset/archived"


def test_create_lock_save_publish_round_trip(sim):
    sim = sim()
    name = "Team/Suite ä"
    path = "/assets/" + segment(name)
    create_files = {"Scripts/Main.script": b"main v1", "data/a b.txt": b"data",
                    "keep.txt": b"keep", ".vamignore": b"Results/\n.vam/"}
    created = sim.assets.api("POST", "/assets", form=(
        [("asset_name", name), ("version_name", ""), ("asset_type", "VLF Suite"),
         ("dependencies", "")],
        [("asset_files_tar", "Suite.tar.gz", tar_gz(create_files))]))
    assert created.status == 201, created.body
    first = created.json()
    assert first["name"] == "version-1" and first["asset"]["name"] == name
    assert first["user"] == "compat:some"
    logged = sim.assets.requests()[-1]
    assert (logged["method"], logged["path"], logged["content_type"]) == (
        "POST", API + "/assets", "multipart/form-data")
    assert [(p["name"], p["filename"], p.get("value")) for p in logged["parts"]] == [
        ("asset_name", None, name), ("version_name", None, ""),
        ("asset_type", None, "VLF Suite"), ("dependencies", None, ""),
        ("asset_files_tar", "Suite.tar.gz", None)]

    index = sim.assets.api("GET", path + "/versions/version-1/index").json()
    entries = entries_by_path(index)
    assert {p: (e["size"], e["checksum"]) for p, e in entries.items()} == {
        p: (len(c), sha1(c)) for p, c in create_files.items()}

    assert sim.assets.api("POST", path + "/lock", token=OTHER, json_body={
        "version_url": first["url"]}).status == 200
    assert sim.assets.api("DELETE", path + "/lock", token=OTHER).status == 204
    lock = sim.assets.api("POST", path + "/lock", json_body={"version_url": first["url"]}).json()
    logged = sim.assets.requests()[-1]
    assert (logged["path"], logged["content_type"]) == (
        API + "/assets/Team/Suite%20%C3%A4/lock", "application/json")
    assert json.loads(logged["body"]) == {"version_url": first["url"]}
    assert (lock["asset_name"], lock["user"]) == (name, "compat:some")
    assert lock["expires"] > lock["created"]

    changes = {"added": ["new/x.txt"], "modified": [entries["Scripts/Main.script"]],
               "deleted": [entries["data/a b.txt"]]}
    saved = sim.assets.api("POST", path + "/versions", form=([], [
        ("changes", "changes.json", json.dumps(changes).encode()),
        ("changed_files_tar", "Suite.tar.gz",
         tar_gz({"new/x.txt": b"added", "Scripts/Main.script": b"main v2"}))]))
    assert saved.status == 201, saved.body
    unpublished = saved.json()
    assert unpublished["name"] == "__UNPUBLISHED__"
    saved_index = sim.assets.api("GET", path + "/versions/__UNPUBLISHED__/index").json()
    assert saved_index["version_url"] == unpublished["url"]
    # Added entries first, then modified ones, then the rest with their old remote paths.
    assert [e["local_path"] for e in saved_index["entries"]] == [
        "new/x.txt", "Scripts/Main.script", ".vamignore", "keep.txt"]
    assert entries_by_path(saved_index)["keep.txt"] == entries["keep.txt"]
    for entry, content in [(saved_index["entries"][0], b"added"),
                           (saved_index["entries"][1], b"main v2")]:
        assert entry["remote_path"].startswith(unpublished["url"] + "/files/")
        assert sim.assets.call("GET", file_url(entry["remote_path"]), token=None).body == content

    # Only the lock holder sees the unpublished version.
    assert sim.assets.api("GET", path + "/latest_version").json()["url"] == unpublished["url"]
    assert sim.assets.api("GET", path + "/latest_version",
                          token=OTHER).json()["url"] == first["url"]
    assert [v["name"] for v in sim.assets.api("GET", path + "/versions", token=OTHER).json()] == [
        "version-1"]
    assert sim.assets.api("GET", path + "/latest_version/files/new%252Fx.txt").body == b"added"

    taken = sim.assets.api("PUT", path + "/versions/__UNPUBLISHED__",
                           json_body={"version_name": "version-1"})
    assert (taken.status, taken.json()["type"]) == (409, "error/version/already_exists")
    published = sim.assets.api("PUT", path + "/versions/__UNPUBLISHED__",
                               json_body={"version_name": "version-2"}).json()
    assert (published["name"], published["url"]) == ("version-2", unpublished["url"])
    assert sim.assets.api("DELETE", path + "/lock").status == 204
    assert [v["name"] for v in sim.assets.api("GET", path + "/versions", token=OTHER).json()] == [
        "version-1", "version-2"]
    assert sim.assets.api("GET", path + "/latest_version",
                          token=OTHER).json()["name"] == "version-2"


def test_unlock_discards_the_unpublished_version(seeded):
    latest = seeded.assets.api("GET", "/assets/Lib/latest_version").json()
    seeded.assets.api("POST", "/assets/Lib/lock", json_body={"version_url": latest["url"]})
    saved = seeded.assets.api("POST", "/assets/Lib/versions", form=([], [
        ("changes", "changes.json", b'{"added": ["n.txt"]}'),
        ("changed_files_tar", "Lib.tar.gz", tar_gz({"n.txt": b"n"}))]))
    assert saved.status == 201
    assert seeded.assets.api("DELETE", "/assets/Lib/lock").status == 204
    assert seeded.assets.api("GET", "/assets/Lib/latest_version").json()["url"] == latest["url"]
    gone = seeded.assets.api("GET", "/versions/" + saved.json()["url"].rsplit("/", 1)[1])
    assert gone.json()["type"] == "error/version/not_found"


def test_save_and_publish_in_one_step(seeded):
    latest = seeded.assets.api("GET", "/assets/Lib/latest_version").json()
    lib_entries = entries_by_path(seeded.assets.api("GET", "/assets/Lib/versions/1.0/index").json())

    def new_version(version_url, version_name, dependencies):
        return seeded.assets.api("POST", "/assets/Lib/new_version", form=(
            [("version_url", version_url), ("version_name", version_name),
             ("dependencies", dependencies)],
            [("changes", "changes.json", json.dumps({"modified": [lib_entries["lib.txt"]]})
              .encode()),
             ("changed_files_tar", "Lib.tar.gz", tar_gz({"lib.txt": b"lib 2"}))]))

    assert new_version("/elsewhere", "2.0", "").json()["type"] == "error/version/not_latest"
    assert new_version(latest["url"], "1.0", "").json()["type"] == "error/version/already_exists"
    assert new_version(latest["url"], "2.0", "Nope").json()["type"] == \
        "error/asset_dependency/not_found"
    made = new_version(latest["url"], "2.0", "My Suite")
    assert made.status == 201 and made.json()["name"] == "2.0"
    assert seeded.assets.api("GET", "/assets/Lib/latest_version/files/lib.txt").body == b"lib 2"
    dependencies = seeded.assets.api("GET", "/assets/Lib/versions/2.0/dependencies").json()
    assert [(d["asset"]["name"], d["name"]) for d in dependencies] == [("My Suite", "v2")]
    assert seeded.assets.api("GET", "/assets/Lib/lock").json()["type"] == "error/lock/not_found"


def test_dependencies_are_edited_under_the_lock(seeded):
    latest = seeded.assets.api("GET", "/assets/Lib/latest_version").json()
    seeded.assets.api("POST", "/assets/Lib/lock", json_body={"version_url": latest["url"]})
    deps = "/assets/Lib/versions/1.0/dependencies"
    cycle = seeded.assets.api("POST", deps, json_body={"asset": "My Suite", "version": "v2"})
    assert cycle.json()["type"] == "error/illegal_dependency"   # v2 depends on Lib 1.0
    made = seeded.assets.api("POST", deps, json_body={"asset": "My Suite", "version": "v1"})
    assert made.status == 201
    assert (made.json()["version"]["name"], made.json()["depends_on_version"]["name"]) == (
        "1.0", "v1")
    assert [d["name"] for d in seeded.assets.api("GET", deps).json()] == ["v1"]
    assert [d["asset"]["name"] for d in seeded.assets.api(
        "GET", "/assets/My%20Suite/versions/v1/dependants").json()] == ["Lib"]
    assert seeded.assets.api("DELETE", deps + "/My%20Suite/v1").status == 204
    assert seeded.assets.api("GET", deps).json() == []
    again = seeded.assets.api("DELETE", deps + "/My%20Suite/v1")
    assert again.json()["type"] == "error/version_dependency/not_found"


def test_an_expired_lock_passes_to_another_user(seeded):
    seeded.assets.switch(lock_ttl=0)
    latest = seeded.assets.api("GET", "/assets/Lib/latest_version").json()
    seeded.assets.api("POST", "/assets/Lib/lock", json_body={"version_url": latest["url"]})
    assert seeded.assets.api("POST", "/assets/Lib/versions", form=([], [
        ("changes", "changes.json", b'{"added": ["n.txt"]}'),
        ("changed_files_tar", "Lib.tar.gz", tar_gz({"n.txt": b"n"}))])).status == 201
    taken = seeded.assets.api("POST", "/assets/Lib/lock", token=OTHER,
                              json_body={"version_url": latest["url"]})
    assert taken.json()["user"] == "compat:othe"
    # The first holder's saved work went with its lock.
    assert seeded.assets.api("GET", "/assets/Lib/latest_version").json()["url"] == latest["url"]
    assert seeded.assets.api("POST", "/assets/Lib/versions", form=([], [
        ("changes", "changes.json", b"{}"), ("changed_files_tar", "t", tar_gz({}))])
    ).json()["type"] == "error/asset/lock_required"


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One seeded simulator for the error cases, which leave the store as it was; "My Suite"
    is locked by the other user."""
    root = tmp_path_factory.mktemp("errors")
    sim = NuvSim(root, "--assets-seed", write_seed(root / "seed"), tokens=(TOKEN, OTHER))
    try:
        latest = sim.assets.api("GET", "/assets/My%20Suite/latest_version").json()
        assert sim.assets.api("POST", "/assets/My%20Suite/lock", token=OTHER,
                              json_body={"version_url": latest["url"]}).status == 200
        yield sim
    finally:
        sim.stop()


def create_form(name="New", dependencies="", archive=None, asset_type="Generic"):
    return ([("asset_name", name), ("version_name", "1"), ("asset_type", asset_type),
             ("dependencies", dependencies)],
            [("asset_files_tar", "New.tar.gz",
              tar_gz({"a.txt": b"a"}) if archive is None else archive)])


@pytest.mark.parametrize("method, path, kwargs, status, type_, detail", [
    ("GET", "/assets/Nope", {}, 404, "error/asset/not_found", "Asset Nope not found"),
    ("GET", "/assets/Lib/versions/9.9", {}, 404, "error/version/not_found", None),
    ("GET", "/assets/Lib/versions/__UNPUBLISHED__", {}, 404, "error/version/not_found", None),
    ("GET", "/assets/Lib/lock", {}, 404, "error/lock/not_found", None),
    ("GET", "/versions/NOT-A-UUID", {}, 400, "error/invalid_uuid", None),
    ("GET", "/repositories/123", {}, 400, "error/invalid_uuid", None),
    ("POST", "/assets/My%20Suite/lock", {"json_body": {"version_url": "/x"}}, 423,
     "error/asset/locked", None),
    ("POST", "/assets/Lib/lock", {"json_body": {"version_url": "/x/versions/y"}}, 409,
     "error/version/not_latest", None),
    ("POST", "/assets/Lib/versions", {"form": ([], [("changes", "c.json", b"{}"),
                                                    ("changed_files_tar", "t", tar_gz({}))])},
     409, "error/asset/lock_required", None),
    ("PUT", "/assets/Lib/versions/1.0", {"json_body": {"version_name": "x"}}, 409,
     "error/asset/lock_required", None),
    ("POST", "/assets/Lib/versions/1.0/dependencies",
     {"json_body": {"asset": "My Suite", "version": "v1"}}, 409, "error/asset/lock_required",
     None),
    ("DELETE", "/assets/Lib", {}, 409, "error/asset/has_dependants", None),
    ("POST", "/assets", {"form": create_form(name="Lib")}, 409, "error/asset/already_exists",
     None),
    ("POST", "/assets", {"form": create_form(dependencies="Lib|Nope")}, 404,
     "error/asset_dependency/not_found", None),
    ("POST", "/assets", {"form": create_form(asset_type="vlf suite")}, 404,
     "error/asset_type/not_found", None),
    ("POST", "/assets", {"form": create_form(archive=b"not an archive")}, 400,
     "error/illegal_tar", None),
    ("POST", "/assets", {"form": create_form(archive=tar_gz({"a.txt": b"x" * 5000})[:60])}, 400,
     "error/illegal_tar", None),
    ("POST", "/assets", {"form": create_form(archive=tar_gz({"../evil": b"x"}))}, 400,
     "error/illegal_tar", None),
    ("POST", "/assets", {"form": create_form(archive=tar_gz({"/abs": b"x"}))}, 400,
     "error/illegal_tar", None),
    ("POST", "/assets", {"form": create_form(archive=tar_gz({"l": ("link", "/etc/passwd")}))},
     400, "error/illegal_tar", None),
])
def test_problems(shared, method, path, kwargs, status, type_, detail):
    answer = shared.assets.api(method, path, **kwargs)
    assert answer.status == status, answer.body
    assert answer.headers["Content-Type"].startswith("application/problem+json")
    problem = answer.json()
    assert problem["type"] == type_ and problem["status"] == status and problem["title"]
    assert problem["detail"] == detail if detail else problem["detail"]
    if path == "/assets":
        assert shared.assets.api("GET", "/assets/New").status == 404   # nothing half-made


@pytest.mark.parametrize("headers", [
    {}, {"Authorization": "Bearer wrongtoken"}, {"Authorization": "Basic sometoken"},
    {"Authorization": "Bearer "},
])
def test_rest_calls_need_an_accepted_bearer_token(shared, headers):
    answer = shared.assets.api("GET", "/assets/Lib", token=None, headers=headers)
    assert answer.status == 401
    assert answer.json()["type"] == "error/authorization"
    logged = shared.assets.requests()[-1]
    assert logged["authorization"] is bool(headers) and logged["status"] == 401
    assert "sometoken" not in json.dumps(shared.assets.requests())


def test_file_area_needs_no_token(shared):
    index = shared.assets.api("GET", "/assets/Lib/versions/1.0/index").json()
    entry = entries_by_path(index)["lib.txt"]
    assert shared.assets.call("GET", file_url(entry["remote_path"]), token=None).body == b"lib\n"
    assert shared.assets.requests()[-1]["authorization"] is False


def test_jwt_users_come_from_their_claims(sim):
    sim = sim("--client", "agent:secret")
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=30)
    conn.request("POST", "/realms/nuv/protocol/openid-connect/token",
                 body="grant_type=client_credentials&client_id=agent&client_secret=secret",
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    token = json.loads(conn.getresponse().read())["access_token"]
    conn.close()
    created = sim.assets.api("POST", "/assets", token=token, form=create_form())
    assert created.json()["user"] == "service-account-agent"


# Names that a URL would cut ("#", "?"), decode ("%41") or take apart, each beside the file that a
# wrongly built URL would reach instead ("hash", "q", "pctA.txt").
ODD_NAMES = {"hash#x.txt": b"hash#x", "hash": b"only hash", "q?x.txt": b"q?x", "q": b"only q",
             "pct%41.txt": b"pct%41", "pctA.txt": b"pctA", "a b+c;d.txt": b"a b+c;d",
             "\u00fc.txt": "\u00fc".encode(), "back\\slash.txt": b"back\\slash",
             "sub dir/x%20y#z.txt": b"nested"}


def test_remote_paths_are_plain_text_and_the_file_area_decodes_once(sim, tmp_path):
    seed = write_files(tmp_path / "seed", {f"Odd/1/{n}": c for n, c in ODD_NAMES.items()})
    sim = sim("--assets-seed", seed)
    index = sim.assets.api("GET", "/assets/Odd/versions/1/index").json()
    entries = entries_by_path(index)
    assert set(entries) == set(ODD_NAMES) | {".vamignore"}
    for name, content in ODD_NAMES.items():
        assert entries[name]["remote_path"] == index["version_url"] + "/files/" + name
        got = sim.assets.call("GET", file_url(entries[name]["remote_path"]), token=None)
        assert (got.status, got.body) == (200, content), name
    assert sim.assets.requests()[-1]["path"].endswith("/files/sub%20dir/x%2520y%23z.txt")
    # Decoded exactly once: a raw "%41" is "A", "+" and ";" stay as they are, and a path that is
    # not UTF-8 once decoded names no file.
    files = "/assets" + index["version_url"] + "/files/"
    assert sim.assets.call("GET", files + "pct%41.txt", token=None).body == b"pctA"
    assert sim.assets.call("GET", files + "a%20b+c;d.txt", token=None).body == b"a b+c;d"
    assert sim.assets.call("GET", files + "%FF.txt", token=None).status == 404
    # The REST read of the latest version's file takes the local path, twice encoded.
    twice = urllib.parse.quote(urllib.parse.quote("pct%41.txt", safe=""), safe="")
    assert sim.assets.api("GET", "/assets/Odd/latest_version/files/" + twice).body == b"pct%41"


def test_files_dir_holds_the_file_area_on_disk(sim, tmp_path):
    files = tmp_path / "files"
    sim = sim("--assets-seed", write_seed(tmp_path / "seed"), "--assets-files-dir", files)

    def on_disk():
        return {"/" + p.relative_to(files).as_posix(): p.read_bytes()
                for p in files.rglob("*") if p.is_file()}

    def served(*versions):
        found = {}
        for asset, version in versions:
            index = sim.assets.api("GET", f"/assets/{asset}/versions/{version}/index").json()
            for entry in index["entries"]:
                got = sim.assets.call("GET", file_url(entry["remote_path"]), token=None)
                assert got.status == 200
                found[entry["remote_path"]] = got.body
        return found

    seeded = served(("My%20Suite", "v1"), ("My%20Suite", "v2"), ("Lib", "1.0"))
    assert on_disk() == seeded and "dir/a b.txt" in " ".join(seeded)
    # A new asset's files land there as they are stored; deleting the asset takes them away.
    assert sim.assets.api("POST", "/assets", form=create_form()).status == 201
    new = served(("New", "1"))
    assert set(new) and on_disk() == dict(seeded, **new)
    assert sim.assets.api("DELETE", "/assets/New").status == 204
    assert on_disk() == seeded


@pytest.mark.parametrize("options, switch, status, retry_after", [
    (["--assets-storm", "2:429:3"], None, 429, "3"),
    ([], {"count": 2, "status": 503, "retry_after": 1}, 503, "1"),
    ([], {"count": 2, "status": 502}, 502, None),
])
def test_status_storm(sim, options, switch, status, retry_after):
    sim = sim(*options)
    if switch:
        sim.assets.switch(status_storm=switch)
    answers = [sim.assets.api("GET", "/ping") for _ in range(3)]
    assert [a.status for a in answers] == [status, status, 200]
    assert [a.headers.get("Retry-After") for a in answers[:2]] == [retry_after] * 2
    assert answers[0].json()["status"] == status
    assert answers[2].json()


def test_status_storm_reaches_the_file_area_only_when_asked(seeded):
    index = seeded.assets.api("GET", "/assets/Lib/versions/1.0/index").json()
    entry = entries_by_path(index)["lib.txt"]
    url = file_url(entry["remote_path"])
    seeded.assets.switch(status_storm={"count": 1, "status": 503})
    assert seeded.assets.call("GET", url, token=None).status == 200
    assert seeded.assets.api("GET", "/ping").status == 503
    seeded.assets.switch(status_storm={"count": 1, "status": 503, "files": True})
    assert seeded.assets.call("GET", url, token=None).status == 503
    assert seeded.assets.call("GET", url, token=None).status == 200


def fetch_raw(port, url):
    """(announced length, bytes received, whether the body was cut short)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", url)
        response = conn.getresponse()
        length = int(response.headers["Content-Length"])
        try:
            return response.status, length, response.read(), False
        except http.client.IncompleteRead as cut:
            return response.status, length, cut.partial, True
    finally:
        conn.close()


ALL_V2 = ("Scripts/Login.script", "dir/a b.txt", "100%.txt", ".vamignore")


# What each switch makes of a file: "cut" (half of it, then the connection closes), "missing"
# (404), "wrong" (other bytes of its length) or a number (that many bytes too many).
@pytest.mark.parametrize("options, switches, faults", [
    (["--assets-cut-body", "Scripts/Login.script"], {}, {"Scripts/Login.script": "cut"}),
    (["--assets-cut-body", "*"], {}, dict.fromkeys(ALL_V2, "cut")),
    ([], {"cut_body": ["dir/a b.txt"]}, {"dir/a b.txt": "cut"}),
    (["--assets-missing-file", "100%.txt"], {}, {"100%.txt": "missing"}),
    ([], {"missing_files": ["dir/a b.txt", ".vamignore"]},
     {"dir/a b.txt": "missing", ".vamignore": "missing"}),
    (["--assets-long-body", "100%.txt:5", "--assets-long-body", "dir/a b.txt"], {},
     {"100%.txt": 5, "dir/a b.txt": 1 << 20}),
    ([], {"long_body": {"Scripts/Login.script": 3_000_000}}, {"Scripts/Login.script": 3_000_000}),
    (["--assets-wrong-body", "dir/a b.txt"], {}, {"dir/a b.txt": "wrong"}),
    ([], {"wrong_body": ["100%.txt"], "long_body": {"100%.txt": 2}}, {"100%.txt": "wrong+2"}),
])
def test_file_switches(sim, tmp_path, options, switches, faults):
    sim = sim("--assets-seed", write_seed(tmp_path / "seed"), *options)
    if switches:
        sim.assets.switch(**switches)
    index = sim.assets.api("GET", "/assets/My%20Suite/versions/v2/index").json()
    for entry in index["entries"]:
        status, length, body, was_cut = fetch_raw(sim.port, file_url(entry["remote_path"]))
        fault, size = faults.get(entry["local_path"]), entry["size"]
        if fault == "missing":
            assert status == 404
            continue
        assert status == 200
        if fault == "cut":
            assert (length, was_cut, len(body)) == (size, True, size // 2)
            continue
        assert not was_cut
        if isinstance(fault, int):
            assert length == len(body) == size + fault
            assert sha1(body[:size]) == entry["checksum"] and body[size:] == b"L" * fault
        elif fault in ("wrong", "wrong+2"):
            extra = 2 if fault == "wrong+2" else 0
            assert length == len(body) == size + extra
            assert sha1(bytes(b ^ 0xFF for b in body[:size])) == entry["checksum"]
            assert body[size:] == b"L" * extra
        else:
            assert (length, sha1(body)) == (size, entry["checksum"])
    # null clears the body switches.
    cleared = sim.assets.switch(long_body=None, wrong_body=None)["switches"]
    assert (cleared["long_body"], cleared["wrong_body"]) == ({}, [])


def test_slow_bodies_and_concurrent_transfers(seeded):
    index = seeded.assets.api("GET", "/assets/Lib/versions/1.0/index").json()
    entry = entries_by_path(index)["lib.txt"]
    seeded.assets.switch(slow_body={"chunk": 1, "delay": 0.1})
    results = []

    def fetch():
        results.append(fetch_raw(seeded.port, file_url(entry["remote_path"])))

    threads = [threading.Thread(target=fetch) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [r[2] for r in results] == [b"lib\n"] * 3
    transfers = seeded.assets.stats()["file_transfers"]
    assert transfers == {"current": 0, "max": 3, "total": 3}


# Named ids: an id made of the 3 MB body would reach the environment (PYTEST_CURRENT_TEST), and
# starting the simulator in the fixture would then fail with E2BIG.
@pytest.mark.parametrize("answer, status, content_type, body", [
    ({"status": 500, "body": "<html>oops</html>", "content_type": "text/html"}, 500,
     "text/html", b"<html>oops</html>"),
    ({"body": '{"detail": null}', "status": 404}, 404, "application/json", b'{"detail": null}'),
    ({"body": "x", "repeat": 3_000_000}, 200, "application/json", b"x" * 3_000_000),
], ids=["html error", "json 404", "3 MB body"])
def test_rest_override(shared, answer, status, content_type, body):
    shared.assets.switch(rest_override={"/assets/Lib/latest_version": dict(answer, count=1)})
    got = shared.assets.api("GET", "/assets/Lib/latest_version")
    assert (got.status, got.body) == (status, body)
    assert got.headers["Content-Type"].startswith(content_type)
    # Used up: the real answer again, and other paths were never touched.
    assert shared.assets.api("GET", "/assets/Lib/latest_version").json()["name"] == "1.0"
    assert shared.assets.api("GET", "/assets/Lib/versions/1.0").json()["name"] == "1.0"


def test_rest_override_delay_holds_the_answer_back(shared):
    """While the delayed answer is held back, other requests are answered; then it comes."""
    shared.assets.switch(rest_override={"/assets/Lib/latest_version": {"body": "{}", "delay": 3,
                                                                       "count": 1}})
    before = max((r["n"] for r in shared.assets.requests()), default=-1)
    held = {}
    caller = threading.Thread(
        target=lambda: held.update(answer=shared.assets.api("GET", "/assets/Lib/latest_version")))
    caller.start()
    try:
        deadline = time.monotonic() + 30
        while not any(r["n"] > before and r["path"].endswith("/assets/Lib/latest_version")
                      for r in shared.assets.requests()):
            assert time.monotonic() < deadline, "the delayed request never arrived"
            time.sleep(0.02)
        # Used up: the real answer, while the first is still held back.
        assert shared.assets.api("GET", "/assets/Lib/latest_version").json()["name"] == "1.0"
        assert "answer" not in held
    finally:
        caller.join(timeout=30)
    assert (held["answer"].status, held["answer"].body) == (200, b"{}")


def test_counters_and_reset(seeded):
    seeded.assets.switch(missing_files=["lib.txt"])
    seeded.assets.api("GET", "/assets/Lib")
    seeded.assets.api("GET", "/assets/Lib", token=None)
    seeded.assets.api("GET", "/assets/Lib/versions/1.0/index?x=1")
    stats = seeded.assets.stats()
    assert stats["requests"] == {"GET /assets/{name}": 2,
                                 "GET /assets/{name}/versions/{version}/index": 1}
    assert stats["authorization"] == {"with": 2, "without": 1}
    assert seeded.assets.requests()[-1]["query"] == "x=1"
    reset = seeded.assets.call("POST", "/sim/assets/reset", token=None).json()
    assert reset["requests"] == {} and reset["switches"]["missing_files"] == []
    assert seeded.assets.requests() == []
    for bad in ({"nope": 1}, {"missing_files": "lib.txt"}, {"status_storm": 3}):
        assert seeded.assets.call("POST", "/sim/assets", token=None, json_body=bad).status == 400


def test_git_repositories(seeded):
    made = seeded.assets.api("POST", "/repositories", json_body={
        "name": "repo", "url": "https://git.example/repo.git", "password": "hunter2",
        "available_suites": {"suites/A.suite": ["Start", "Stop"]}})
    assert made.status == 201
    repository = made.json()
    assert "password" not in repository and repository["name"] == "repo"
    rid = repository["id"]
    assert seeded.assets.api("GET", f"/repositories/{rid}").json() == repository
    assert seeded.assets.api("GET", "/repositories").json() == [repository]
    again = seeded.assets.api("POST", "/repositories", json_body={"name": "repo", "url": "u"})
    assert again.json()["type"] == "error/repository/already_exists"
    missing = seeded.assets.api("GET", f"/repositories/{uuid.uuid4()}")
    assert missing.json()["type"] == "error/repository/not_found"

    first = seeded.assets.api("GET", f"/repositories/{rid}/available_suites")
    assert (first.status, first.body) == (204, b"")
    suites = seeded.assets.api("GET", f"/repositories/{rid}/available_suites").json()
    assert [(s["relative_path"], s["name"]) for s in suites] == [("suites/A.suite", "A.suite")]
    scripts_path = f"/repositories/{rid}/available_suites/{suites[0]['id']}/scripts"
    assert seeded.assets.api("GET", scripts_path).status == 204
    assert seeded.assets.api("GET", scripts_path).json()["scripts"] == ["Start", "Stop"]

    suite = seeded.assets.api("POST", f"/repositories/{rid}/suites",
                              json_body={"relative_path": "suites/A.suite"})
    assert suite.status == 201 and suite.json()["suite_type"] == "GIT"
    assert seeded.assets.api("GET", f"/repositories/{rid}/suites").json() == [suite.json()]
    twice = seeded.assets.api("POST", f"/repositories/{rid}/suites",
                              json_body={"relative_path": "suites/A.suite"})
    assert twice.json()["type"] == "error/suite/already_exists"
