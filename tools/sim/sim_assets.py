"""Versioned Asset Manager side of the simulated server: the REST interface under
/asset_manager/api/v1 and the file area under /assets, backed by an in-memory store.

The store is a real peer, not canned answers: assets (name, id, type, archived flag), their
published versions in publishing order, one unpublished version ("__UNPUBLISHED__") per lock
holder, each version's index and ignore rules, file contents by remote path, version
dependencies, locks and git repositories. Uploads are real gzip-compressed tar archives and are
unpacked; saves apply the uploaded changes to the caller's latest index.

URLs and names
  A version URL is "/<asset id>/versions/<version id>": ids, never names, so asset and version
  names with spaces, "%", "/" or non-ASCII never need quoting there. A remote path is plain text,
  as real servers make it: the version URL + "/files/" + the local path, joined with no quoting
  ("/<id>/versions/<id>/files/pct%41 #1.txt" is the file "pct%41 #1.txt"). The file area serves
  it at /assets + remote path and, as nginx and most servers do, decodes the request path once
  (UTF-8; undecodable paths are not found) and looks the file up by the decoded text; so a client
  percent-encodes the remote path for the URL ("#", "?", "%", space, "+", ";", non-ASCII and "\\"
  included) and the file area gets exactly that text back. Files that did not change keep the
  remote path of the version that stored them.

  Files on disk (--assets-files-dir DIR): every file the store takes in (seeding, create, save)
  is also written to DIR + its remote path, so that a static file server serves the file area
  from disk, e.g. nginx with "location /assets/ { alias DIR/; }" in front of this simulator for
  everything else. Deleting an asset removes its files there too. The fault switches below act
  on this simulator's own file area only.

  REST paths are matched on the raw request path: an asset name may hold "/", so the name is the
  longest run of leading path elements that names an existing asset (versions likewise inside an
  asset). GET .../latest_version/files/<element> takes one raw element percent-encoded twice.

Users and authentication
  Every REST call needs "Authorization: Bearer <token>" that the identity module accepts
  (app["identity"].accepts), else 401 "error/authorization". The user is the token's
  "preferred_username", else "azp", else "sub", else "user"."username" when the token is a JWT;
  any other accepted token (a plain compatibility token) is the user "compat:<first 4 chars>".
  The file area needs no token.

Scripts listing (GET .../latest_version/scripts): one VersionScripts entry for the latest version,
  then one per version it depends on. A script is a file under a folder named "Scripts" whose name
  ends in ".script"; its name is its path below that folder without ".script"
  ("Scripts/Login.script" -> "Login", "A.suite/Scripts/sub/X.script" -> "sub/X"), sorted.

Git repositories (shapes of this simulator):
  POST /repositories {"name", "url", ...}           201 {"id", "name", "url", ... (no password)}
     a simulator-only key "available_suites": {"<relative path>": ["script", ...]} gives what
     the repository offers (default {"Main.suite": ["Main"]})
  GET  /repositories                                [repository, ...]
  GET  /repositories/<uuid>                         repository
  GET  /repositories/<uuid>/suites                  [{"id", "repository_id", "relative_path", "name",
                                                     "suite_type": "GIT"}, ...]
  POST /repositories/<uuid>/suites {"relative_path"}  201 suite
  GET  /repositories/<uuid>/available_suites        204 (empty) on the first call per repository,
                                                    then 200 [{"id", "relative_path", "name"}, ...]
  GET  .../available_suites/<uuid>/scripts          204 on the first call per suite, then
                                                    200 {"suite_id", "relative_path", "scripts"}

Seeding (--assets-seed DIR): DIR/<asset>/<version>/... are the files of each version, published
  in sorted folder-name order; DIR/<asset>/asset.json (optional) is {"asset_type": "VLF Suite" |
  "Generic", "is_archived": bool, "dependencies": {"<version>": [["<asset>", "<version>"], ...]}}.
  A version folder without ".vamignore" gets the default rules of its asset type.

Fault switches (command line / keys of POST /sim/assets):
  --assets-storm COUNT:STATUS[:RETRY_AFTER]   status_storm: {"count": N, "status": 503,
                                              "retry_after": seconds|null, "files": false}
      the next N REST requests (and file-area requests when "files" is true) get STATUS with a
      problem body, and a Retry-After header when given
  --assets-slow-body BYTES:SECONDS            slow_body: {"chunk": BYTES, "delay": SECONDS}|null
      file-area bodies go out in pieces of BYTES with SECONDS between them
  --assets-cut-body LOCAL_PATH (repeatable; "*" for every file)
                                              cut_body: true | false | [local path, ...]
      the file area announces the full Content-Length, sends half the bytes and closes
  --assets-missing-file LOCAL_PATH (repeatable) missing_files: [local path, ...]
      the file area answers 404 for these files
  --assets-long-body LOCAL_PATH[:BYTES] (repeatable)
                                              long_body: {"<local path>": BYTES}
      the file area sends the file followed by BYTES more (1 MiB when left out), the announced
      Content-Length counting them all: a server whose file is longer than its index says
  --assets-wrong-body LOCAL_PATH (repeatable)  wrong_body: [local path, ...]
      the file area sends other bytes of the file's length (each byte inverted)
  --assets-override JSON                      rest_override: {"<raw path suffix>": {"status": 200,
      "body": "text", "content_type": "application/json", "repeat": 1, "method": "GET"|null,
      "count": N|null, "headers": {}}}: a REST request whose raw path (without query) ends with
      the suffix (and whose method matches, when given) gets this answer; "repeat" multiplies the
      body, "count" limits the uses, "delay" (seconds) holds the answer back after the request
      body has arrived (a stalled upload)
  --assets-lock-ttl SECONDS                   lock_ttl: a lock expires this long after its last use

Test control:
  GET  /sim/assets            counters: {"requests": {"<METHOD> <route>": n}, "total",
                              "authorization": {"with": n, "without": n},
                              "file_transfers": {"current", "max", "total"}, "switches", "assets"}
  GET  /sim/assets/requests?since=N   {"requests": [entry, ...], "next": N}; an entry is
      {"n", "area": "rest"|"files", "method", "path" (raw, without query), "query" (raw),
       "content_type" (media type or null), "authorization" (header present: bool), "route",
       "status", "parts": [{"name", "filename", "content_type", "size", "value" (text fields)}]
       (multipart only), "body" (other request bodies, as text, at most 64 KiB)}
      The token itself is never recorded.
  POST /sim/assets            JSON object of switches; gives the counters
  POST /sim/assets/reset      counters, request log and switches back to their start values
                              (the stored assets stay)
"""
import asyncio
import datetime
import hashlib
import http
import io
import json
import logging
import os
import posixpath
import re
import tarfile
import urllib.parse
import uuid
import zlib

import jwt
from aiohttp import web

log = logging.getLogger("sim.assets")

API = "/asset_manager/api/v1"
UNPUBLISHED = "__UNPUBLISHED__"
DEFAULT_FIRST_VERSION = "version-1"
ASSET_TYPES = ("Generic", "VLF Suite")
SUITE_TYPES = ("VAM", "GIT")
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
VLF_IGNORE = "*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/"
GENERIC_IGNORE = ".vam/"
LOG_LIMIT = 1000
# The JSON shapes that POST /sim/assets accepts for each switch (null clears the first ones).
SWITCH_SHAPES = {
    "status_storm": (dict, type(None)),
    "slow_body": (dict, type(None)),
    "cut_body": (bool, list),
    "missing_files": (list,),
    "rest_override": (dict,),
    "lock_ttl": (int, float),
    "long_body": (dict,),
    "wrong_body": (list,),
}
BODY_LOG_LIMIT = 64 * 1024

# A type's status: what the service answers with each problem type.
STATUS_OF = {
    "error/authorization": 401,
    "error/asset/not_found": 404,
    "error/asset/already_exists": 409,
    "error/asset/locked": 423,
    "error/lock/not_found": 404,
    "error/asset/lock_required": 409,
    "error/version/not_found": 404,
    "error/version/already_exists": 409,
    "error/version/not_latest": 409,
    "error/asset_dependency/not_found": 404,
    "error/version_dependency/not_found": 404,
    "error/illegal_tar": 400,
    "error/illegal_dependency": 400,
    "error/asset/archived": 409,
    "error/asset_type/not_found": 404,
    "error/invalid_uuid": 400,
    "error/asset/has_dependants": 409,
    "error/repository/not_found": 404,
    "error/repository/already_exists": 409,
    "error/suite/not_found": 404,
    "error/suite/already_exists": 409,
    "error/file/not_found": 404,
    "error/invalid_changes": 400,
    "error/bad_request": 400,
    "error/not_found": 404,
    "error/method_not_allowed": 405,
}


def add_arguments(parser):
    group = parser.add_argument_group("versioned asset manager (/asset_manager/api/v1, /assets)")
    group.add_argument("--assets-seed", metavar="DIR",
                       help="load assets from DIR/<asset>/<version>/... (and asset.json)")
    group.add_argument("--assets-lock-ttl", type=float, default=3600, metavar="SECONDS",
                       help="a lock expires this long after its last use")
    group.add_argument("--assets-storm", metavar="COUNT:STATUS[:RETRY_AFTER]",
                       help="answer the next COUNT REST requests with STATUS")
    group.add_argument("--assets-slow-body", metavar="BYTES:SECONDS",
                       help="send file-area bodies in pieces of BYTES, SECONDS apart")
    group.add_argument("--assets-cut-body", action="append", default=[], metavar="LOCAL_PATH",
                       help="file area: send half of this file, then close ('*': every file)")
    group.add_argument("--assets-missing-file", action="append", default=[],
                       metavar="LOCAL_PATH", help="file area: answer 404 for this file")
    group.add_argument("--assets-override", metavar="JSON",
                       help="fixed answers for REST paths: {suffix: {status, body, ...}}")
    add_body_fault_arguments(group)


# ---- files on disk and wrong file-area bodies --------------------------------------------------

LONG_BODY_DEFAULT = 1 << 20   # extra bytes of a long body when the switch names no count


def add_body_fault_arguments(group):
    group.add_argument("--assets-files-dir", metavar="DIR",
                       help="also write every stored file to DIR + its remote path")
    group.add_argument("--assets-long-body", action="append", default=[],
                       metavar="LOCAL_PATH[:BYTES]",
                       help="file area: send BYTES more than the file holds (default 1 MiB)")
    group.add_argument("--assets-wrong-body", action="append", default=[], metavar="LOCAL_PATH",
                       help="file area: send other bytes of the file's length")


def parse_long_bodies(values):
    bodies = {}
    for value in values:
        local_path, colon, count = value.rpartition(":")
        if not colon or not count.isdigit():
            local_path, count = value, str(LONG_BODY_DEFAULT)
        bodies[local_path] = int(count)
    return bodies


def exported_path(folder, remote_path):
    """Where --assets-files-dir keeps a remote path; None for one that would leave the folder."""
    root = os.path.realpath(folder)
    path = os.path.normpath(os.path.join(root, remote_path.lstrip("/")))
    return path if path.startswith(root + os.sep) else None


def export_file(folder, remote_path, content):
    path = exported_path(folder, remote_path)
    if path is None:
        log.warning("assets: %r is not exported: it leaves the files folder", remote_path)
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def unexport_files(folder, remote_paths):
    for remote_path in remote_paths:
        path = exported_path(folder, remote_path)
        if path is not None and os.path.isfile(path):
            os.remove(path)


def faulty_body(switches, local_path, content):
    """The bytes the file area sends for a file under the long_body and wrong_body switches:
    the content itself when neither names it."""
    if local_path in switches["wrong_body"]:
        content = bytes(b ^ 0xFF for b in content)
    extra = switches["long_body"].get(local_path)
    if extra:
        content = content + b"L" * int(extra)
    return content


class Problem(Exception):
    def __init__(self, type_, detail, status=None):
        super().__init__(detail)
        self.type = type_
        self.detail = detail
        self.status = status or STATUS_OF.get(type_, 400)


def problem_response(type_, detail, status, headers=None):
    try:
        title = http.HTTPStatus(status).phrase
    except ValueError:
        title = ""
    return web.json_response({"type": type_, "title": title, "detail": detail, "status": status},
                             status=status, content_type="application/problem+json",
                             headers=headers)


def utc_text(moment):
    return moment.isoformat()


def safe_local_path(name, what):
    """The "/" form of a relative path inside an asset, or a Problem when it could leave it."""
    if "\\" in name:
        raise Problem("error/illegal_tar", f"{what} {name!r} uses '\\' as separator")
    if name.startswith("/"):
        raise Problem("error/illegal_tar", f"{what} {name!r} is an absolute path")
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts:
        raise Problem("error/illegal_tar", f"{what} {name!r} names no file")
    if ".." in parts:
        raise Problem("error/illegal_tar", f"{what} {name!r} leads outside the asset")
    if parts[0] == ".vam":
        raise Problem("error/illegal_tar", f"{what} {name!r} lies in the client's .vam folder")
    return "/".join(parts)


def read_tar(data):
    """Unpacks a gzip-compressed tar archive into {local path: bytes}.

    Links are resolved to the regular member they point at; a link that leads nowhere inside the
    archive, a device or fifo member, or an unsafe name makes the whole archive illegal."""
    files, links = {}, {}
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            for member in tar.getmembers():
                if member.isdir():
                    continue
                name = safe_local_path(member.name, "Archive member")
                if member.isreg():
                    files[name] = tar.extractfile(member).read()
                elif member.issym():
                    target = posixpath.normpath(posixpath.join(posixpath.dirname(name),
                                                               member.linkname))
                    links[name] = safe_local_path(target, f"Link target of {name}")
                elif member.islnk():
                    links[name] = safe_local_path(member.linkname, f"Link target of {name}")
                else:
                    raise Problem("error/illegal_tar",
                                  f"Archive member {name!r} is not a file or a link")
    except Problem:
        raise
    except (tarfile.TarError, EOFError, OSError, zlib.error, UnicodeError) as error:
        raise Problem("error/illegal_tar", f"The uploaded archive cannot be read: {error}")
    for name, target in links.items():
        seen = {name}
        while target in links and target not in seen:
            seen.add(target)
            target = links[target]
        if target not in files:
            raise Problem("error/illegal_tar",
                          f"Link {name!r} does not point at a file of the archive")
        files[name] = files[target]
    return files


def entry_of(local_path, version_url, content):
    return {"local_path": local_path,
            "remote_path": version_url + "/files/" + local_path,
            "size": len(content), "checksum": hashlib.sha1(content).hexdigest()}


class Asset:
    def __init__(self, name, asset_type, suite_type="VAM"):
        self.name = name
        self.id = str(uuid.uuid4())
        self.asset_type = asset_type
        self.suite_type = suite_type
        self.is_archived = False
        self.versions = []      # published, oldest first
        self.unpublished = {}   # user -> Version
        self.lock = None        # {"user", "created", "last_accessed", "expires"} (datetimes)

    @property
    def latest(self):
        return self.versions[-1]

    def without_version(self):
        return {"suite_type": self.suite_type, "name": self.name, "id": self.id,
                "is_archived": self.is_archived, "asset_type": self.asset_type}


class Version:
    def __init__(self, asset, name, user, created, entries=None, dependencies=None):
        self.asset = asset
        self.name = name
        self.id = str(uuid.uuid4())
        self.user = user
        self.created = created
        self.entries = list(entries or [])
        self.dependencies = list(dependencies or [])   # versions of other assets

    @property
    def url(self):
        return f"/{self.asset.id}/versions/{self.id}"

    def without_asset(self):
        return {"name": self.name, "url": self.url, "created": utc_text(self.created),
                "user": self.user}

    def as_json(self):
        return dict(self.without_asset(), asset=self.asset.without_version())

    def index(self):
        return {"asset_name": self.asset.name, "version_url": self.url,
                "entries": [dict(e) for e in self.entries]}

    def entry(self, local_path):
        return next((e for e in self.entries if e["local_path"] == local_path), None)


class Context:
    """One authenticated REST request as the handlers see it."""

    def __init__(self, request, user, parts, body):
        self.request = request
        self.user = user
        self.parts = parts      # [(name, filename, content_type, bytes)] or None
        self.body = body        # raw bytes of a non-multipart body

    def json(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeError, ValueError) as error:
            raise Problem("error/bad_request", f"The request body is not JSON: {error}")
        if not isinstance(value, dict):
            raise Problem("error/bad_request", "The request body is not a JSON object")
        return value

    def field(self, name, default=None):
        for part_name, filename, _, content in self.parts or ():
            if part_name == name and filename is None:
                return content.decode("utf-8")
        return default

    def file(self, name):
        for part_name, filename, _, content in self.parts or ():
            if part_name == name and filename is not None:
                return content
        raise Problem("error/bad_request", f"The form has no file part {name!r}")


def user_of(token):
    try:
        claims = jwt.decode(token, options={"verify_signature": False})
    except jwt.PyJWTError:
        claims = None
    if isinstance(claims, dict):
        for key in ("preferred_username", "azp", "sub"):
            if isinstance(claims.get(key), str) and claims[key]:
                return claims[key]
        legacy = claims.get("user")
        if isinstance(legacy, dict) and isinstance(legacy.get("username"), str):
            return legacy["username"]
    return "compat:" + token[:4]


def parse_storm(text):
    count, _, rest = text.partition(":")
    status, _, retry_after = rest.partition(":")
    return {"count": int(count), "status": int(status or 503),
            "retry_after": float(retry_after) if retry_after else None, "files": False}


def parse_slow(text):
    chunk, _, delay = text.partition(":")
    return {"chunk": int(chunk), "delay": float(delay or 0.05)}


class AssetsServer:
    def __init__(self, args):
        self.args = args
        self.assets = {}            # name -> Asset
        self.versions_by_id = {}    # id -> Version (published and unpublished)
        self.files = {}             # remote path (plain text) -> bytes
        self.repositories = {}      # id -> repository map
        self.last_moment = None
        self.start_switches = {
            "status_storm": parse_storm(args.assets_storm) if args.assets_storm else None,
            "slow_body": parse_slow(args.assets_slow_body) if args.assets_slow_body else None,
            "cut_body": True if "*" in args.assets_cut_body else list(args.assets_cut_body),
            "missing_files": list(args.assets_missing_file),
            "rest_override": json.loads(args.assets_override) if args.assets_override else {},
            "lock_ttl": args.assets_lock_ttl,
            "long_body": parse_long_bodies(args.assets_long_body),
            "wrong_body": list(args.assets_wrong_body),
        }
        self.reset_counters()
        if args.assets_seed:
            self.seed(args.assets_seed)

    def reset_counters(self):
        self.switches = json.loads(json.dumps(self.start_switches))
        self.counts = {}
        self.total = 0
        self.with_auth = 0
        self.without_auth = 0
        self.transfers = 0
        self.max_transfers = 0
        self.total_transfers = 0
        self.request_log = []
        self.next_n = 0

    # ---- store helpers -------------------------------------------------------------------

    def now(self):
        """UTC now, strictly later than any moment handed out before, so that versions order by
        their creation time exactly as they were made."""
        moment = datetime.datetime.now(datetime.timezone.utc)
        if self.last_moment is not None and moment <= self.last_moment:
            moment = self.last_moment + datetime.timedelta(microseconds=1)
        self.last_moment = moment
        return moment

    def store_file(self, version, local_path, content):
        entry = entry_of(local_path, version.url, content)
        self.files[entry["remote_path"]] = content
        if self.args.assets_files_dir:
            export_file(self.args.assets_files_dir, entry["remote_path"], content)
        return entry

    def add_version(self, asset, name, user, files, dependencies, base=None):
        """A new published version whose content is exactly `files` ({local path: bytes}). A file
        whose content equals the one in `base` keeps base's entry, and so its remote path."""
        version = Version(asset, name, user, self.now(), dependencies=dependencies)
        if ".vamignore" not in files:
            files = dict(files, **{".vamignore": self.default_ignore_rules(asset)})
        entries = []
        for local_path in sorted(files):
            previous = base.entry(local_path) if base else None
            content = files[local_path]
            if previous and previous["checksum"] == hashlib.sha1(content).hexdigest() \
                    and previous["size"] == len(content):
                entries.append(dict(previous))
            else:
                entries.append(self.store_file(version, local_path, content))
        version.entries = entries
        self.ensure_ignore_rules(version)
        self.versions_by_id[version.id] = version
        asset.versions.append(version)
        return version

    @staticmethod
    def default_ignore_rules(asset):
        text = VLF_IGNORE if asset.asset_type == "VLF Suite" else GENERIC_IGNORE
        return text.encode("utf-8")

    def ensure_ignore_rules(self, version):
        """Every version carries its ignore rules: clients fetch them through the index."""
        if version.entry(".vamignore") is None:
            version.entries.append(self.store_file(version, ".vamignore",
                                                   self.default_ignore_rules(version.asset)))

    def apply_changes(self, base, version, changes, uploads):
        """The entries of `version`: `base`'s entries with the changes applied. Added files come
        first, then modified ones, then the untouched rest in their previous order with their
        previous remote paths."""
        remaining = {}
        for entry in base.entries:
            remaining[entry["local_path"]] = entry

        def uploaded(local_path):
            if local_path not in uploads:
                raise Problem("error/illegal_tar",
                              f"File {local_path} is missing from the uploaded archive")
            return self.store_file(version, local_path, uploads[local_path])

        added = []
        for local_path in changes["added"]:
            if local_path in remaining:
                raise Problem("error/invalid_changes",
                              f"File {local_path} is added but version {base.name} has it")
            added.append(uploaded(local_path))
        modified = []
        for local_path in changes["modified"]:
            if remaining.pop(local_path, None) is None:
                raise Problem("error/invalid_changes",
                              f"File {local_path} is modified but version {base.name} lacks it")
            modified.append(uploaded(local_path))
        for local_path in changes["deleted"]:
            if remaining.pop(local_path, None) is None:
                raise Problem("error/invalid_changes",
                              f"File {local_path} is deleted but version {base.name} lacks it")
        version.entries = added + modified + list(remaining.values())
        self.ensure_ignore_rules(version)

    def asset(self, name):
        asset = self.assets.get(name)
        if asset is None:
            raise Problem("error/asset/not_found", f"Asset {name} not found")
        return asset

    def lock_live(self, asset):
        lock = asset.lock
        return lock is not None and lock["expires"] > datetime.datetime.now(datetime.timezone.utc)

    def holds_lock(self, asset, user):
        return asset.lock is not None and asset.lock["user"] == user

    def touch_lock(self, asset):
        moment = self.now()
        asset.lock["last_accessed"] = moment
        asset.lock["expires"] = moment + datetime.timedelta(seconds=self.switches["lock_ttl"])

    def require_lock(self, asset, user):
        if not self.holds_lock(asset, user):
            raise Problem("error/asset/lock_required",
                          f"Asset {asset.name} must be locked by {user} for this change")
        self.touch_lock(asset)

    def require_live(self, asset):
        if asset.is_archived:
            raise Problem("error/asset/archived", f"Asset {asset.name} is archived")

    def release_lock(self, asset):
        if asset.lock is not None:
            dropped = asset.unpublished.pop(asset.lock["user"], None)
            if dropped is not None:
                self.versions_by_id.pop(dropped.id, None)
        asset.lock = None

    def latest_for(self, asset, user):
        """The caller's unpublished version while the caller holds the lock and has saved, else
        the latest published one."""
        if self.holds_lock(asset, user) and user in asset.unpublished:
            return asset.unpublished[user]
        return asset.latest

    def version(self, asset, name, user):
        if name == UNPUBLISHED:
            if self.holds_lock(asset, user) and user in asset.unpublished:
                return asset.unpublished[user]
        else:
            for version in asset.versions:
                if version.name == name:
                    return version
        raise Problem("error/version/not_found",
                      f"Version {name} of asset {asset.name} not found")

    def lock_json(self, asset):
        lock = asset.lock
        return {"asset_name": asset.name, "user": lock["user"],
                "created": utc_text(lock["created"]),
                "last_accessed": utc_text(lock["last_accessed"]),
                "expires": utc_text(lock["expires"])}

    def asset_json(self, asset):
        return dict(asset.without_version(), latest_version=asset.latest.without_asset())

    def dependencies_from_names(self, text, own_name):
        result = []
        for name in [n for n in (text or "").split("|") if n]:
            if name == own_name:
                raise Problem("error/illegal_dependency",
                              f"Asset {own_name} cannot depend on itself")
            other = self.assets.get(name)
            if other is None:
                raise Problem("error/asset_dependency/not_found",
                              f"Dependency asset {name} not found")
            if other.latest not in result:
                result.append(other.latest)
        return result

    def all_versions(self, user):
        """Every version a user can see: the published ones and the user's own unpublished."""
        for asset in self.assets.values():
            yield from asset.versions
            if user in asset.unpublished and self.holds_lock(asset, user):
                yield asset.unpublished[user]

    def read_changes(self, ctx):
        try:
            value = json.loads(ctx.file("changes").decode("utf-8"))
        except (UnicodeError, ValueError) as error:
            raise Problem("error/invalid_changes", f"The changes part is not JSON: {error}")
        if not isinstance(value, dict):
            raise Problem("error/invalid_changes", "The changes part is not a JSON object")
        changes = {}
        for key in ("added", "deleted", "modified"):
            items = value.get(key, [])
            if not isinstance(items, list):
                raise Problem("error/invalid_changes", f"Changes {key!r} is not a list")
            paths = []
            for item in items:
                path = item.get("local_path") if isinstance(item, dict) else item
                if not isinstance(path, str):
                    raise Problem("error/invalid_changes", f"Changes {key!r} holds {item!r}")
                paths.append(path)
            changes[key] = paths
        return changes

    # ---- seeding -------------------------------------------------------------------------

    def seed(self, folder):
        pending = []
        for asset_name in sorted(os.listdir(folder)):
            asset_dir = os.path.join(folder, asset_name)
            if not os.path.isdir(asset_dir):
                continue
            meta = {}
            meta_path = os.path.join(asset_dir, "asset.json")
            if os.path.isfile(meta_path):
                with open(meta_path, encoding="utf-8") as f:
                    meta = json.load(f)
            asset_type = meta.get("asset_type", "VLF Suite")
            if asset_type not in ASSET_TYPES:
                raise SystemExit(f"{meta_path}: unknown asset_type {asset_type!r}")
            asset = Asset(asset_name, asset_type)
            previous = None
            for version_name in sorted(os.listdir(asset_dir)):
                version_dir = os.path.join(asset_dir, version_name)
                if not os.path.isdir(version_dir):
                    continue
                files = {}
                for root, dirs, names in os.walk(version_dir):
                    dirs.sort()
                    for name in names:
                        path = os.path.join(root, name)
                        local = os.path.relpath(path, version_dir).replace(os.sep, "/")
                        with open(path, "rb") as f:
                            files[local] = f.read()
                previous = self.add_version(asset, version_name, "seed", files, [], base=previous)
            if not asset.versions:
                raise SystemExit(f"{asset_dir}: no version folders")
            asset.is_archived = bool(meta.get("is_archived", False))
            self.assets[asset_name] = asset
            pending.append((asset, meta.get("dependencies", {})))
        for asset, dependencies in pending:
            for version_name, pairs in dependencies.items():
                version = next((v for v in asset.versions if v.name == version_name), None)
                if version is None:
                    raise SystemExit(f"seed: {asset.name} has no version {version_name}")
                for other_name, other_version in pairs:
                    other = self.assets.get(other_name)
                    target = other and next((v for v in other.versions
                                             if v.name == other_version), None)
                    if target is None:
                        raise SystemExit(f"seed: {asset.name}/{version_name} depends on unknown "
                                         f"{other_name}/{other_version}")
                    version.dependencies.append(target)
        log.info("assets: seeded %d assets from %s", len(self.assets), folder)

    # ---- request plumbing ----------------------------------------------------------------

    def record(self, request, area, route, parts=None, body=b""):
        header = request.headers.get("Authorization")
        self.total += 1
        if header is None:
            self.without_auth += 1
        else:
            self.with_auth += 1
        key = f"{request.method} {route}"
        self.counts[key] = self.counts.get(key, 0) + 1
        raw_path, _, query = request.raw_path.partition("?")
        entry = {"n": self.next_n, "area": area, "method": request.method, "path": raw_path,
                 "query": query,
                 "content_type": request.content_type if "Content-Type" in request.headers
                 else None,
                 "authorization": header is not None, "route": route, "status": None}
        self.next_n += 1
        if parts is not None:
            entry["parts"] = [
                dict({"name": name, "filename": filename, "content_type": ctype,
                      "size": len(content)},
                     **({"value": content.decode("utf-8", "replace")} if filename is None else {}))
                for name, filename, ctype, content in parts]
        elif body:
            entry["body"] = body[:BODY_LOG_LIMIT].decode("utf-8", "replace")
        self.request_log.append(entry)
        del self.request_log[:-LOG_LIMIT]
        return entry

    def storm(self, area):
        storm = self.switches["status_storm"]
        if not storm or storm.get("count", 0) <= 0:
            return None
        if area == "files" and not storm.get("files"):
            return None
        storm["count"] -= 1
        headers = {}
        if storm.get("retry_after") is not None:
            retry = storm["retry_after"]
            headers["Retry-After"] = str(int(retry) if float(retry).is_integer() else retry)
        status = int(storm.get("status", 503))
        return problem_response("error/unavailable", "The service is overloaded; try again later",
                                status, headers=headers)

    def override(self, request, raw_path):
        """The fixed answer for this request and the seconds to hold it back, or (None, 0)."""
        for suffix, answer in list(self.switches["rest_override"].items()):
            if not raw_path.endswith(suffix):
                continue
            if answer.get("method") and answer["method"].upper() != request.method:
                continue
            if answer.get("count") is not None:
                if answer["count"] <= 0:
                    continue
                answer["count"] -= 1
            body = answer.get("body", "")
            body = body * int(answer.get("repeat", 1))
            response = web.Response(status=int(answer.get("status", 200)),
                                    body=body.encode("utf-8"),
                                    headers=answer.get("headers") or {})
            response.content_type = answer.get("content_type", "application/json")
            return response, float(answer.get("delay", 0))
        return None, 0

    async def read_body(self, request):
        """The multipart parts in order, or the raw body."""
        if request.content_type == "multipart/form-data":
            parts = []
            try:
                reader = await request.multipart()
                async for part in reader:
                    content = await part.read(decode=False)
                    parts.append((part.name, part.filename,
                                  part.headers.get("Content-Type"), bytes(content)))
            except (ValueError, AssertionError, RuntimeError) as error:
                raise Problem("error/bad_request", f"The multipart body cannot be read: {error}")
            return parts, b""
        return None, await request.read()

    def authenticate(self, request):
        scheme, _, token = request.headers.get("Authorization", "").partition(" ")
        token = token.strip()
        if scheme != "Bearer" or not token:
            raise Problem("error/authorization", "A bearer token is required")
        if not request.app["identity"].accepts(request, token):
            raise Problem("error/authorization", "The bearer token is not valid")
        return user_of(token)

    async def api(self, request):
        raw_path = request.raw_path.partition("?")[0]
        try:
            elements = [urllib.parse.unquote(e, errors="strict")
                        for e in raw_path[len(API):].split("/")[1:]]
        except UnicodeError:
            elements = None
        route, handler, params = self.resolve(request.method, elements)
        parts, body, entry = None, b"", None
        try:
            try:
                parts, body = await self.read_body(request)
            finally:
                entry = self.record(request, "rest", route, parts, body)
            # Responses are mappings (empty ones are false): test against None, never truthiness.
            response = self.storm("rest")
            if response is None:
                response, delay = self.override(request, raw_path)
                if delay:
                    await asyncio.sleep(delay)
            if response is None:
                user = self.authenticate(request)
                response = handler(Context(request, user, parts, body), *params)
        except Problem as problem:
            response = problem_response(problem.type, problem.detail, problem.status)
        if entry is not None:
            entry["status"] = response.status
        log.info("assets: %s %s -> %d", request.method, route, response.status)
        return response

    # ---- routing ---------------------------------------------------------------------------

    def resolve(self, method, elements):
        """(route template, handler, parameters) of a REST request; unknown routes and methods
        get a handler that raises the problem."""
        def fail(type_, detail):
            def handler(ctx, *_):
                raise Problem(type_, detail)
            return handler

        if elements is None:
            return "{undecodable}", fail("error/bad_request", "The path is not UTF-8"), ()
        table = self.routes(elements)
        if table is None:
            return "{unknown}", fail("error/not_found", "No such endpoint"), ()
        route, methods, params = table
        handler = methods.get(method)
        if handler is None:
            return route, fail("error/method_not_allowed",
                               f"{method} is not allowed on {route}"), ()
        return route, handler, params

    def routes(self, e):
        n = len(e)
        if e == ["ping"]:
            return "/ping", {"GET": self.ping}, ()
        if e == ["assets"]:
            return "/assets", {"GET": self.list_assets, "POST": self.create_asset}, ()
        if n == 2 and e[0] == "versions":
            return "/versions/{version_id}", {"GET": self.version_by_id}, (e[1],)
        if e and e[0] == "repositories":
            return self.repository_routes(e[1:])
        if n >= 2 and e[0] == "assets":
            return self.asset_routes(e[1:])
        return None

    def repository_routes(self, e):
        if e == []:
            return "/repositories", {"GET": self.list_repositories,
                                     "POST": self.create_repository}, ()
        if len(e) == 1:
            return "/repositories/{id}", {"GET": self.get_repository}, (e[0],)
        if len(e) == 2 and e[1] == "suites":
            return "/repositories/{id}/suites", {"GET": self.list_suites,
                                                 "POST": self.create_suite}, (e[0],)
        if len(e) == 2 and e[1] == "available_suites":
            return "/repositories/{id}/available_suites", {"GET": self.available_suites}, (e[0],)
        if len(e) == 4 and e[1] == "available_suites" and e[3] == "scripts":
            return ("/repositories/{id}/available_suites/{suite_id}/scripts",
                    {"GET": self.available_scripts}, (e[0], e[2]))
        return None

    def split_name(self, elements, known, keywords, min_rest=0):
        """The longest run of leading elements that is a known name, and the rest (at least
        `min_rest` elements). An unknown name ends before the first keyword element, so that the
        route can still be named."""
        for k in range(len(elements) - min_rest, 0, -1):
            name = "/".join(elements[:k])
            if name in known:
                return name, elements[k:]
        for k in range(1, len(elements)):
            if elements[k] in keywords:
                return "/".join(elements[:k]), elements[k:]
        return "/".join(elements[:1]), elements[1:]

    def asset_routes(self, elements):
        name, rest = self.split_name(elements, self.assets,
                                     ("lock", "latest_version", "versions", "new_version"))
        base = "/assets/{name}"
        if rest == []:
            return base, {"GET": self.get_asset, "PUT": self.update_asset,
                          "DELETE": self.delete_asset}, (name,)
        if rest == ["lock"]:
            return base + "/lock", {"GET": self.get_lock, "POST": self.lock,
                                    "DELETE": self.unlock}, (name,)
        if rest == ["latest_version"]:
            return base + "/latest_version", {"GET": self.latest_version}, (name,)
        if rest == ["latest_version", "scripts"]:
            return base + "/latest_version/scripts", {"GET": self.latest_scripts}, (name,)
        if rest[:2] == ["latest_version", "files"]:
            # One element, percent-encoded twice by the client: it was decoded once already.
            path = urllib.parse.unquote(rest[2]) if len(rest) == 3 else None
            return (base + "/latest_version/files/{file_path}", {"GET": self.latest_file},
                    (name, path))
        if rest == ["versions"]:
            return base + "/versions", {"GET": self.list_versions, "POST": self.save}, (name,)
        if rest == ["new_version"]:
            return base + "/new_version", {"POST": self.save_and_publish}, (name,)
        if rest[:1] == ["versions"]:
            asset = self.assets.get(name)
            known = {v.name for v in asset.versions} | {UNPUBLISHED} if asset else ()
            version, tail = self.split_name(rest[1:], known, ("index", "dependants",
                                                              "dependencies"))
            vbase = base + "/versions/{version}"
            if tail == []:
                return vbase, {"GET": self.get_version, "PUT": self.publish}, (name, version)
            if tail == ["index"]:
                return vbase + "/index", {"GET": self.get_index}, (name, version)
            if tail == ["dependants"]:
                return vbase + "/dependants", {"GET": self.dependants}, (name, version)
            if tail == ["dependencies"]:
                return vbase + "/dependencies", {"GET": self.dependencies,
                                                 "POST": self.add_dependency}, (name, version)
            if tail[:1] == ["dependencies"] and len(tail) >= 3:
                other, other_version = self.split_name(tail[1:], self.assets, (), min_rest=1)
                return (vbase + "/dependencies/{asset}/{version}",
                        {"DELETE": self.delete_dependency},
                        (name, version, other, "/".join(other_version)))
        return None

    # ---- REST handlers ---------------------------------------------------------------------

    def ping(self, ctx):
        return web.json_response({"status": "ok", "service": "versioned-asset-manager"})

    def list_assets(self, ctx):
        query = ctx.request.rel_url.query
        include_archived = query.get("include_archived", "False").lower() == "true"
        name = query.get("asset_name")
        type_name = query.get("asset_type_name")
        suite_type = query.get("suite_type")
        if type_name is not None and type_name not in ASSET_TYPES:
            raise Problem("error/asset_type/not_found", f"Asset type {type_name} not found")
        if suite_type is not None and suite_type not in SUITE_TYPES:
            raise Problem("error/bad_request", f"Unknown suite type {suite_type}")
        found = [self.asset_json(a) for a in sorted(self.assets.values(), key=lambda a: a.name)
                 if (include_archived or not a.is_archived)
                 and (name is None or name in a.name)
                 and (type_name is None or a.asset_type == type_name)
                 and (suite_type is None or a.suite_type == suite_type)]
        return web.json_response(found)

    def create_asset(self, ctx):
        name = ctx.field("asset_name")
        if not name:
            raise Problem("error/bad_request", "The form has no asset_name")
        version_name = ctx.field("version_name") or DEFAULT_FIRST_VERSION
        asset_type = ctx.field("asset_type", "VLF Suite")
        if asset_type not in ASSET_TYPES:
            raise Problem("error/asset_type/not_found", f"Asset type {asset_type} not found")
        if name in self.assets:
            raise Problem("error/asset/already_exists", f"Asset {name} already exists")
        dependencies = self.dependencies_from_names(ctx.field("dependencies", ""), name)
        files = read_tar(ctx.file("asset_files_tar"))
        asset = Asset(name, asset_type)
        version = self.add_version(asset, version_name, ctx.user, files, dependencies)
        self.assets[name] = asset
        return web.json_response(version.as_json(), status=201)

    def version_by_id(self, ctx, version_id):
        if not UUID_RE.match(version_id):
            raise Problem("error/invalid_uuid", f"{version_id} is not a valid UUID")
        version = self.versions_by_id.get(version_id)
        if version is None or version.name == UNPUBLISHED and not (
                self.holds_lock(version.asset, ctx.user)
                and version.asset.unpublished.get(ctx.user) is version):
            raise Problem("error/version/not_found", f"Version {version_id} not found")
        return web.json_response(version.as_json())

    def get_asset(self, ctx, name):
        return web.json_response(self.asset_json(self.asset(name)))

    def update_asset(self, ctx, name):
        asset = self.asset(name)
        archived = ctx.json().get("is_archived")
        if not isinstance(archived, bool):
            raise Problem("error/bad_request", "is_archived must be true or false")
        asset.is_archived = archived
        return web.json_response(self.asset_json(asset))

    def delete_asset(self, ctx, name):
        asset = self.asset(name)
        if self.lock_live(asset) and not self.holds_lock(asset, ctx.user):
            raise Problem("error/asset/locked",
                          f"Asset {name} is locked by {asset.lock['user']}")
        own = set(asset.versions) | set(asset.unpublished.values())
        for other in self.assets.values():
            if other is asset:
                continue
            for version in list(other.versions) + list(other.unpublished.values()):
                if own.intersection(version.dependencies):
                    raise Problem("error/asset/has_dependants",
                                  f"Asset {name} cannot be deleted: version {version.name} of "
                                  f"asset {other.name} depends on it")
        for version in own:
            self.versions_by_id.pop(version.id, None)
        prefix = f"/{asset.id}/"
        gone = [k for k in self.files if k.startswith(prefix)]
        for key in gone:
            del self.files[key]
        if self.args.assets_files_dir:
            unexport_files(self.args.assets_files_dir, gone)
        del self.assets[name]
        return web.Response(status=204)

    def get_lock(self, ctx, name):
        asset = self.asset(name)
        if asset.lock is None:
            raise Problem("error/lock/not_found", f"Asset {name} is not locked")
        return web.json_response(self.lock_json(asset))

    def lock(self, ctx, name):
        asset = self.asset(name)
        self.require_live(asset)
        version_url = ctx.json().get("version_url")
        if self.holds_lock(asset, ctx.user):
            accepted = {asset.latest.url}
            if ctx.user in asset.unpublished:
                accepted.add(asset.unpublished[ctx.user].url)
            if version_url not in accepted:
                raise Problem("error/version/not_latest",
                              f"Version {version_url} is not the latest version of asset {name}")
            self.touch_lock(asset)
            return web.json_response(self.lock_json(asset))
        if self.lock_live(asset):
            raise Problem("error/asset/locked", f"Asset {name} is locked by {asset.lock['user']}")
        if version_url != asset.latest.url:
            raise Problem("error/version/not_latest",
                          f"Version {version_url} is not the latest version of asset {name}")
        self.release_lock(asset)   # an expired lock of another user: its unsaved work goes too
        moment = self.now()
        asset.lock = {"user": ctx.user, "created": moment, "last_accessed": moment,
                      "expires": moment + datetime.timedelta(seconds=self.switches["lock_ttl"])}
        return web.json_response(self.lock_json(asset))

    def unlock(self, ctx, name):
        asset = self.asset(name)
        if asset.lock is None:
            raise Problem("error/lock/not_found", f"Asset {name} is not locked")
        if not self.holds_lock(asset, ctx.user) and self.lock_live(asset):
            raise Problem("error/asset/locked", f"Asset {name} is locked by {asset.lock['user']}")
        self.release_lock(asset)
        return web.Response(status=204)

    def latest_version(self, ctx, name):
        return web.json_response(self.latest_for(self.asset(name), ctx.user).as_json())

    def latest_file(self, ctx, name, local_path):
        asset = self.asset(name)
        self.require_live(asset)
        version = self.latest_for(asset, ctx.user)
        entry = version.entry(local_path) if local_path is not None else None
        if entry is None:
            raise Problem("error/file/not_found",
                          f"File {local_path} not found in version {version.name} of asset "
                          f"{name}")
        content = self.files[entry["remote_path"]]
        return web.Response(body=content, content_type="application/octet-stream")

    def latest_scripts(self, ctx, name):
        version = self.latest_for(self.asset(name), ctx.user)
        listing = []
        for each in [version] + version.dependencies:
            scripts = set()
            for entry in each.entries:
                parts = entry["local_path"].split("/")
                folders = parts[:-1]
                if "Scripts" in folders and parts[-1].endswith(".script"):
                    last = len(folders) - 1 - folders[::-1].index("Scripts")
                    scripts.add("/".join(parts[last + 1:])[:-len(".script")])
            listing.append({"version": each.as_json(), "scripts": sorted(scripts)})
        return web.json_response(listing)

    def list_versions(self, ctx, name):
        asset = self.asset(name)
        versions = list(asset.versions)
        if self.holds_lock(asset, ctx.user) and ctx.user in asset.unpublished:
            versions.append(asset.unpublished[ctx.user])
        return web.json_response([v.as_json() for v in versions])

    def save(self, ctx, name):
        asset = self.asset(name)
        self.require_live(asset)
        self.require_lock(asset, ctx.user)
        changes = self.read_changes(ctx)
        uploads = read_tar(ctx.file("changed_files_tar"))
        base = self.latest_for(asset, ctx.user)
        version = Version(asset, UNPUBLISHED, ctx.user, self.now(), dependencies=base.dependencies)
        self.apply_changes(base, version, changes, uploads)
        old = asset.unpublished.get(ctx.user)
        if old is not None:
            self.versions_by_id.pop(old.id, None)
        asset.unpublished[ctx.user] = version
        self.versions_by_id[version.id] = version
        return web.json_response(version.as_json(), status=201)

    def save_and_publish(self, ctx, name):
        asset = self.asset(name)
        self.require_live(asset)
        if self.lock_live(asset) and not self.holds_lock(asset, ctx.user):
            raise Problem("error/asset/locked", f"Asset {name} is locked by {asset.lock['user']}")
        base = self.latest_for(asset, ctx.user)
        version_url = ctx.field("version_url")
        if version_url not in (asset.latest.url, base.url):
            raise Problem("error/version/not_latest",
                          f"Version {version_url} is not the latest version of asset {name}")
        version_name = ctx.field("version_name")
        self.check_new_name(asset, version_name)
        dependencies = self.dependencies_from_names(ctx.field("dependencies", ""), name)
        changes = self.read_changes(ctx)
        uploads = read_tar(ctx.file("changed_files_tar"))
        version = Version(asset, version_name, ctx.user, self.now(), dependencies=dependencies)
        self.apply_changes(base, version, changes, uploads)
        self.versions_by_id[version.id] = version
        asset.versions.append(version)
        if asset.lock is not None:
            self.release_lock(asset)
        return web.json_response(version.as_json(), status=201)

    def check_new_name(self, asset, version_name):
        if not isinstance(version_name, str) or not version_name or version_name == UNPUBLISHED:
            raise Problem("error/bad_request", f"{version_name!r} is not a usable version name")
        if any(v.name == version_name for v in asset.versions):
            raise Problem("error/version/already_exists",
                          f"Version {version_name} of asset {asset.name} already exists")

    def get_version(self, ctx, name, version_name):
        return web.json_response(self.version(self.asset(name), version_name, ctx.user).as_json())

    def publish(self, ctx, name, version_name):
        asset = self.asset(name)
        self.require_live(asset)
        self.require_lock(asset, ctx.user)
        version = self.version(asset, version_name, ctx.user)
        new_name = ctx.json().get("version_name")
        self.check_new_name(asset, new_name)
        version.name = new_name
        if version.asset.unpublished.get(ctx.user) is version:
            del asset.unpublished[ctx.user]
            version.created = self.now()
            asset.versions.append(version)
        return web.json_response(version.as_json())

    def get_index(self, ctx, name, version_name):
        asset = self.asset(name)
        self.require_live(asset)
        return web.json_response(self.version(asset, version_name, ctx.user).index())

    def dependants(self, ctx, name, version_name):
        version = self.version(self.asset(name), version_name, ctx.user)
        return web.json_response([v.as_json() for v in self.all_versions(ctx.user)
                                  if version in v.dependencies])

    def dependencies(self, ctx, name, version_name):
        version = self.version(self.asset(name), version_name, ctx.user)
        return web.json_response([v.as_json() for v in version.dependencies])

    def add_dependency(self, ctx, name, version_name):
        asset = self.asset(name)
        self.require_live(asset)
        version = self.version(asset, version_name, ctx.user)
        body = ctx.json()
        other_name, other_version = body.get("asset"), body.get("version")
        if not isinstance(other_name, str) or not isinstance(other_version, str):
            raise Problem("error/bad_request", "asset and version must be texts")
        self.require_lock(asset, ctx.user)
        target = self.version(self.asset(other_name), other_version, ctx.user)
        if target.asset is asset:
            raise Problem("error/illegal_dependency", f"Asset {name} cannot depend on itself")
        if target not in version.dependencies:
            if any(d.asset is target.asset for d in version.dependencies):
                raise Problem("error/illegal_dependency",
                              f"Version {version_name} of asset {name} already depends on "
                              f"another version of asset {other_name}")
            if self.reaches(target, version):
                raise Problem("error/illegal_dependency",
                              f"Version {other_version} of asset {other_name} already depends "
                              f"on version {version_name} of asset {name}")
            version.dependencies.append(target)
        return web.json_response({"version": version.as_json(),
                                  "depends_on_version": target.as_json()}, status=201)

    def reaches(self, start, goal):
        seen, todo = set(), [start]
        while todo:
            current = todo.pop()
            if current is goal:
                return True
            if current.id not in seen:
                seen.add(current.id)
                todo.extend(current.dependencies)
        return False

    def delete_dependency(self, ctx, name, version_name, other_name, other_version):
        asset = self.asset(name)
        self.require_live(asset)
        version = self.version(asset, version_name, ctx.user)
        self.require_lock(asset, ctx.user)
        for dependency in version.dependencies:
            if dependency.asset.name == other_name and dependency.name == other_version:
                version.dependencies.remove(dependency)
                return web.Response(status=204)
        raise Problem("error/version_dependency/not_found",
                      f"Version {version_name} of asset {name} does not depend on version "
                      f"{other_version} of asset {other_name}")

    # ---- git repositories ------------------------------------------------------------------

    def repository(self, repository_id):
        if not UUID_RE.match(repository_id):
            raise Problem("error/invalid_uuid", f"{repository_id} is not a valid UUID")
        repository = self.repositories.get(repository_id)
        if repository is None:
            raise Problem("error/repository/not_found", f"Repository {repository_id} not found")
        return repository

    @staticmethod
    def repository_json(repository):
        return {k: v for k, v in repository.items() if not k.startswith("_")}

    def list_repositories(self, ctx):
        return web.json_response([self.repository_json(r) for r in self.repositories.values()])

    def create_repository(self, ctx):
        body = ctx.json()
        name, url = body.get("name"), body.get("url")
        if not isinstance(name, str) or not 1 <= len(name) <= 255 or not isinstance(url, str) \
                or not url:
            raise Problem("error/bad_request", "A repository needs a name and a url")
        if any(r["name"] == name for r in self.repositories.values()):
            raise Problem("error/repository/already_exists", f"Repository {name} already exists")
        offered = body.get("available_suites", {"Main.suite": ["Main"]})
        repository = {k: v for k, v in body.items() if k not in ("password", "available_suites")}
        repository_id = str(uuid.uuid4())
        repository.update(id=repository_id, _suites=[], _pending=True, _pending_scripts=set(),
                          _available=[{"id": str(uuid.uuid5(uuid.UUID(repository_id), path)),
                                       "relative_path": path, "name": posixpath.basename(path),
                                       "_scripts": list(scripts)}
                                      for path, scripts in offered.items()])
        self.repositories[repository_id] = repository
        return web.json_response(self.repository_json(repository), status=201)

    def get_repository(self, ctx, repository_id):
        return web.json_response(self.repository_json(self.repository(repository_id)))

    def list_suites(self, ctx, repository_id):
        return web.json_response(self.repository(repository_id)["_suites"])

    def create_suite(self, ctx, repository_id):
        repository = self.repository(repository_id)
        path = ctx.json().get("relative_path")
        if not isinstance(path, str) or not 1 <= len(path) <= 255:
            raise Problem("error/bad_request", "A suite needs a relative_path")
        if any(s["relative_path"] == path for s in repository["_suites"]):
            raise Problem("error/suite/already_exists", f"Suite {path} already exists")
        suite = {"id": str(uuid.uuid4()), "repository_id": repository_id,
                 "relative_path": path, "name": posixpath.basename(path), "suite_type": "GIT"}
        repository["_suites"].append(suite)
        return web.json_response(suite, status=201)

    def available_suites(self, ctx, repository_id):
        repository = self.repository(repository_id)
        # The first look at a repository only starts its processing.
        if repository["_pending"]:
            repository["_pending"] = False
            return web.Response(status=204)
        return web.json_response([{k: v for k, v in s.items() if not k.startswith("_")}
                                  for s in repository["_available"]])

    def available_scripts(self, ctx, repository_id, suite_id):
        repository = self.repository(repository_id)
        if not UUID_RE.match(suite_id):
            raise Problem("error/invalid_uuid", f"{suite_id} is not a valid UUID")
        suite = next((s for s in repository["_available"] if s["id"] == suite_id), None)
        if suite is None:
            raise Problem("error/suite/not_found", f"Suite {suite_id} not found")
        if suite_id not in repository["_pending_scripts"]:
            repository["_pending_scripts"].add(suite_id)
            return web.Response(status=204)
        return web.json_response({"suite_id": suite_id, "relative_path": suite["relative_path"],
                                  "scripts": suite["_scripts"]})

    # ---- file area -------------------------------------------------------------------------

    async def file_area(self, request):
        raw_path = request.raw_path.partition("?")[0]
        entry = self.record(request, "files", "/assets{remote_path}")
        self.transfers += 1
        self.total_transfers += 1
        self.max_transfers = max(self.max_transfers, self.transfers)
        try:
            response = await self.send_file(request, raw_path[len("/assets"):])
        finally:
            self.transfers -= 1
        entry["status"] = response.status
        return response

    async def send_file(self, request, remote_path):
        storm = self.storm("files")
        if storm is not None:
            return storm
        if request.method not in ("GET", "HEAD"):
            return problem_response("error/method_not_allowed", "The file area is read-only", 405)
        try:
            key = urllib.parse.unquote(remote_path, errors="strict")
        except UnicodeDecodeError:
            key = None
        local_path = key.partition("/files/")[2] if key else ""
        content = self.files.get(key) if key else None
        if content is None or local_path in self.switches["missing_files"]:
            return problem_response("error/file/not_found", f"File {remote_path} not found", 404)
        content = faulty_body(self.switches, local_path, content)
        cut = self.switches["cut_body"]
        slow = self.switches["slow_body"]
        if not (cut is True or (cut and local_path in cut)) and not slow:
            return web.Response(body=content, content_type="application/octet-stream")
        response = web.StreamResponse()
        response.content_type = "application/octet-stream"
        response.content_length = len(content)
        await response.prepare(request)
        if cut is True or (cut and local_path in cut):
            await response.write(content[:len(content) // 2])
            # The transport flushes what it holds before it closes: the client sees half a body.
            request.transport.close()
            return response
        chunk = max(1, int(slow.get("chunk", 1024)))
        try:
            for start in range(0, len(content), chunk):
                if start:
                    await asyncio.sleep(float(slow.get("delay", 0.05)))
                await response.write(content[start:start + chunk])
            await response.write_eof()
        except ConnectionError:
            pass
        return response

    # ---- test control ----------------------------------------------------------------------

    def stats_json(self):
        return {"requests": dict(self.counts), "total": self.total,
                "authorization": {"with": self.with_auth, "without": self.without_auth},
                "file_transfers": {"current": self.transfers, "max": self.max_transfers,
                                   "total": self.total_transfers},
                "switches": self.switches, "assets": sorted(self.assets)}

    async def stats(self, request):
        return web.json_response(self.stats_json(), dumps=lambda v: json.dumps(v, default=list))

    async def requests(self, request):
        since = int(request.rel_url.query.get("since", 0))
        return web.json_response({"requests": [e for e in self.request_log if e["n"] >= since],
                                  "next": self.next_n})

    async def control(self, request):
        changes = {}
        for key, value in (await request.json()).items():
            if key not in SWITCH_SHAPES:
                return web.json_response({"error": f"unknown switch {key}"}, status=400)
            if value is None and key in ("cut_body", "missing_files", "rest_override",
                                         "long_body", "wrong_body"):
                value = SWITCH_SHAPES[key][0]()     # null clears: false, [] or {}
            if not isinstance(value, SWITCH_SHAPES[key]):
                return web.json_response({"error": f"switch {key} cannot be {value!r}"},
                                         status=400)
            changes[key] = value
        # All or nothing: a refused key leaves every switch as it was.
        self.switches.update(changes)
        return await self.stats(request)

    async def reset(self, request):
        self.reset_counters()
        return await self.stats(request)


def setup(app, args):
    server = AssetsServer(args)
    app["assets"] = server
    app.router.add_get("/sim/assets", server.stats)
    app.router.add_post("/sim/assets", server.control)
    app.router.add_get("/sim/assets/requests", server.requests)
    app.router.add_post("/sim/assets/reset", server.reset)
    app.router.add_route("*", API + "/{tail:.*}", server.api)
    app.router.add_route("*", "/assets/{tail:.*}", server.file_area)
