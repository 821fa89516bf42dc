"""nginx as the file area, the way sites run it: the asset manager's files served from disk by
`location /assets/ { alias DIR/; }`, and everything else (the REST interface) proxied to the
simulated server, which writes every stored file into DIR by its remote path
(--assets-files-dir). Two front ends: plain HTTP/1.1, and HTTP/2 over TLS with a private CA that
the client trusts through SSL_CERT_FILE.

nginx decodes a request path once and opens the file by the decoded text, so a file downloads
only when the client percent-encodes the remote path exactly; and nginx multiplexes HTTP/2
streams over one connection, so only the client's own transfer limit bounds how many files of a
version are in flight. Its access log (request end `$msec`, duration `$request_time`, protocol)
shows both from the server's side.
"""
import json
import re
import subprocess

import pytest

from conftest import ASSETS_TOKEN as TOKEN
from conftest import UNDER_WINE, NuvSim, free_port
from peers.nginx import NginxProcess

# Names that a URL cuts ("#", "?"), decodes ("%41", "%20") or takes apart, each beside the file
# that a wrongly built URL would reach instead ("hash", "q", "pctA.txt", "x y.txt").
ODD_FILES = {
    "hash#x.txt": b"hash#x", "hash": b"only hash",
    "q?x.txt": b"q?x", "q": b"only q",
    "pct%41.txt": b"pct%41", "pctA.txt": b"pctA",
    "x%20y.txt": b"x%20y", "x y.txt": b"x y",
    "a b+c;d.txt": b"a b+c;d",
    "\u00fc.txt": "\u00fc".encode(), "\u65e5\u672c/\u00e9 t\u00e9.txt": b"nested, non-ASCII",
    "back\\slash.txt": b"back\\slash",
    "dir #1/100% sure?.txt": b"everything at once",
}
# Names that Windows cannot hold ("?" and "\" are forbidden in its names): the Windows programs
# refuse a version that holds these, naming each, and download every other name of them when the
# version comes without these.
WINDOWS_REFUSED = {"q?x.txt", "dir #1/100% sure?.txt", "back\\slash.txt"}
WINDOWS_LEGAL = {name: content for name, content in ODD_FILES.items()
                 if name not in WINDOWS_REFUSED}
# A version whose transfers last long enough to overlap: nginx sends each body at RATE bytes a
# second in pieces of 4 KiB, so a file takes about half a second.
MANY_FILES = {f"data/f{n:02d}.bin": bytes([n]) * 16384 for n in range(20)}
RATE = "32k"
MAX_CONNECTIONS = 6      # the client's default transfers per version
SEED = {**{f"Odd/1/{name}": content for name, content in ODD_FILES.items()},
        **{f"Many/1/{name}": content for name, content in MANY_FILES.items()},
        **{f"Legal/1/{name}": content for name, content in WINDOWS_LEGAL.items()},
        "Odd/asset.json": '{"asset_type": "Generic"}',
        "Legal/asset.json": '{"asset_type": "Generic"}',
        "Many/asset.json": '{"asset_type": "Generic"}'}


def make_certificates(folder):
    """A private CA and a server certificate it signed for localhost and 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=60)

    ca, ca_key = folder / "ca.pem", folder / "ca.key"
    cert, key, request = folder / "server.pem", folder / "server.key", folder / "server.csr"
    extensions = folder / "server.ext"
    extensions.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "1", "-subj", "/CN=nuv e2e CA", "-keyout", ca_key,
            "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-subj", "/CN=localhost", "-keyout", key, "-out", request)
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "1", "-out", cert, "-extfile", extensions)
    return ca, cert, key


class Nginx:
    """nginx in the foreground on a free loopback port, its configuration, logs and temporary
    folders below `folder`."""

    def __init__(self, folder, files_dir, sim_port, tls=None):
        self.folder, self.port = folder, free_port()
        self.access_log = folder / "access.log"
        listen = f"127.0.0.1:{self.port}"
        ssl = ""
        if tls:
            _, cert, key = tls
            listen += " ssl http2"
            ssl = f"ssl_certificate {cert}; ssl_certificate_key {key};"
        self.nginx = NginxProcess(folder, f"""
  log_format timing '$msec $request_time $server_protocol $status $request_uri';
  access_log {self.access_log} timing;
  default_type application/octet-stream;
  server {{
    listen {listen};
    {ssl}
    location /assets/ {{
      alias {files_dir}/;
      limit_rate {RATE};
      sendfile_max_chunk 4k;
    }}
    location / {{ proxy_pass http://127.0.0.1:{sim_port}; }}
  }}""", [self.port])

    def requests(self):
        """The access log's lines as (start, end, protocol, status, request URI); start is the
        end less the duration, both in seconds."""
        found = []
        for line in self.access_log.read_text().splitlines():
            end, duration, protocol, status, uri = line.split(" ", 4)
            found.append((float(end) - float(duration), float(end), protocol, int(status), uri))
        return found

    def stop(self):
        self.nginx.stop()


@pytest.fixture(scope="module", params=["http/1.1", "h2+tls"])
def site(request, tmp_path_factory):
    """The simulated server behind nginx: (base URL, extra environment, nginx, simulator)."""
    folder = tmp_path_factory.mktemp("nginx")
    files_dir = folder / "files"
    sim = NuvSim.for_assets(folder, "--assets-files-dir", files_dir, seed=SEED)
    tls = make_certificates(folder) if request.param == "h2+tls" else None
    try:
        nginx = Nginx(folder, files_dir, sim.port, tls)
    except BaseException:
        sim.stop()
        raise
    if tls:
        url, env = f"https://localhost:{nginx.port}", {"SSL_CERT_FILE": str(tls[0])}
    else:
        url, env = f"http://127.0.0.1:{nginx.port}", {}
    yield url, env, nginx, sim
    nginx.stop()
    sim.stop()


def protocol_of(site):
    # The Windows programs' libcurl is built without HTTP/2 (scripts/windows-deps: no nghttp2),
    # so they speak HTTP/1.1 over TLS too.
    return "HTTP/2.0" if site[0].startswith("https") and not UNDER_WINE else "HTTP/1.1"


def files_below(folder):
    return {path.relative_to(folder).as_posix(): path.read_bytes()
            for path in folder.rglob("*")
            if path.is_file() and path.relative_to(folder).parts[0] != ".vam"}


def sim_file_transfers(sim):
    return sim.assets.stats()["file_transfers"]["total"]


def download(nuv_assets, site, folder, asset):
    url, env, nginx, _ = site
    return nuv_assets("--server", url, "--retries", "0", "download", folder, asset,
                      NUV_TOKEN=TOKEN, **env)


def file_requests(nginx, start):
    """The file-area lines of the access log from line `start` on."""
    return [r for r in nginx.requests()[start:] if r[4].startswith("/assets/")]


def test_every_legal_name_downloads_byte_exact(nuv_assets, site, tmp_path):
    _, _, nginx, sim = site
    asset, files = "Odd", ODD_FILES
    if UNDER_WINE:
        refused = download(nuv_assets, site, tmp_path / "refused", "Odd")
        err = refused.stderr.decode()
        assert refused.returncode == 1, err
        named = re.findall(r'Local path ("(?:[^"\\]|\\.)*") cannot be written on Windows', err)
        assert {json.loads(name) for name in named} == WINDOWS_REFUSED, err
        assert not (tmp_path / "refused" / "Odd").exists() or \
            files_below(tmp_path / "refused" / "Odd") == {}
        asset, files = "Legal", WINDOWS_LEGAL
    start, sim_before = len(nginx.requests()), sim_file_transfers(sim)
    done = download(nuv_assets, site, tmp_path / "assets", asset)
    assert done.returncode == 0, done.stderr.decode()
    got = files_below(tmp_path / "assets" / asset)
    assert got.pop(".vamignore") == b".vam/"
    assert got == files
    # nginx served every file itself, each found at the first try, over the front end's protocol.
    served = file_requests(nginx, start)
    assert [(r[2], r[3]) for r in served] == [(protocol_of(site), 200)] * (len(files) + 1)
    assert sim_file_transfers(sim) == sim_before


def max_overlap(intervals, slack=0.005):
    """The largest number of intervals open at one moment. Each is narrowed by `slack` at both
    ends: the log's millisecond rounding must not make back-to-back transfers overlap."""
    events = sorted([(start + slack, 1) for start, _ in intervals] +
                    [(end - slack, -1) for _, end in intervals])
    open_now = most = 0
    for _, step in events:    # at equal moments the end (-1) sorts before the start
        open_now += step
        most = max(most, open_now)
    return most


def test_at_most_max_connections_transfers_in_flight(nuv_assets, site, tmp_path):
    _, _, nginx, _ = site
    start = len(nginx.requests())
    done = download(nuv_assets, site, tmp_path / "assets", "Many")
    assert done.returncode == 0, done.stderr.decode()
    got = files_below(tmp_path / "assets" / "Many")
    got.pop(".vamignore")
    assert got == MANY_FILES
    served = [r for r in file_requests(nginx, start) if "/files/data/" in r[4]]
    assert len(served) == len(MANY_FILES)
    assert {(r[2], r[3]) for r in served} == {(protocol_of(site), 200)}
    overlap = max_overlap([(r[0], r[1]) for r in served])
    assert 1 < overlap <= MAX_CONNECTIONS, f"{overlap} transfers in flight at once"
