"""nginx as a TLS front end with a private CA, the way sites put one before a service: one
nginx in the foreground on free loopback ports, every server block proxying to the simulated
server (REST, /ai/auth, the token endpoint and the websocket /qlws):

- `good`: a valid certificate for localhost and 127.0.0.1, TLS 1.2 and 1.3, HTTP/2 enabled;
- `expired`: a certificate whose validity ended yesterday;
- `wrong_host`: a valid certificate for another name (other.invalid) only;
- `client_cert`: a valid certificate, but a client certificate signed by the CA required;
- `redirect`: plain HTTP that redirects every request to the same path on `good` (301), as a
  site that moved to https does.

The certificates are made here with the cryptography package (any validity dates, which the
openssl command line of Debian 12 cannot set in the past); `ca_folder` holds the CA in OpenSSL's
hashed layout (`openssl rehash`), as SSL_CERT_DIR names one."""
import datetime
import shutil
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import NuvSim, free_port
from peers.nginx import NginxProcess

SERVERS = ("good", "expired", "wrong_host", "client_cert", "redirect")


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _write_key(key, path):
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))


class PrivateCa:
    """A CA and the certificates it signs, as PEM files in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder()
                     .subject_name(_name("nuv e2e private CA")).issuer_name(_name("nuv e2e private CA"))
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=2))
                     .not_valid_after(now + datetime.timedelta(days=2))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                                  False, False), critical=True)
                     .sign(self.key, hashes.SHA256()))
        self.path = folder / "ca.pem"
        self.path.write_bytes(self.cert.public_bytes(serialization.Encoding.PEM))
        # The hashed folder: the CA under its subject hash name, as `openssl rehash` makes it.
        self.folder_path = folder / "ca-folder"
        self.folder_path.mkdir()
        shutil.copy(self.path, self.folder_path / "nuv-e2e-ca.pem")
        subprocess.run(["openssl", "rehash", str(self.folder_path)], check=True,
                       capture_output=True, timeout=60)

    def issue(self, name, hosts=("localhost",), ips=("127.0.0.1",), expired=False,
              client=False):
        """A certificate signed by the CA and its key: (cert path, key path)."""
        import ipaddress
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=1)
        if expired:
            start, end = now - datetime.timedelta(days=3), now - datetime.timedelta(days=1)
        names = [x509.DNSName(h) for h in hosts] + [x509.IPAddress(ipaddress.ip_address(i))
                                                     for i in ips]
        usage = ExtendedKeyUsageOID.CLIENT_AUTH if client else ExtendedKeyUsageOID.SERVER_AUTH
        builder = (x509.CertificateBuilder().subject_name(_name(hosts[0] if hosts else name))
                   .issuer_name(self.cert.subject).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(start).not_valid_after(end)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
        if names:
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        cert = builder.sign(self.key, hashes.SHA256())
        cert_path, key_path = self.folder / f"{name}.pem", self.folder / f"{name}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        _write_key(key, key_path)
        return cert_path, key_path


class TlsNginx:
    """The five server blocks above before the simulator on `sim_port`; `port[name]` and
    `url(name)` give their addresses. Files and logs below `folder`."""

    def __init__(self, folder, sim_port):
        self.folder = folder
        self.ca = PrivateCa(folder)
        self.port = {name: free_port() for name in SERVERS}
        good = self.ca.issue("good")
        certs = {"good": good, "client_cert": good, "expired": self.ca.issue("expired", expired=True),
                 "wrong_host": self.ca.issue("wrong_host", hosts=("other.invalid",), ips=())}
        proxy = f"""
    location / {{
      proxy_pass http://127.0.0.1:{sim_port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $http_host;
      proxy_read_timeout 3600s;
    }}"""
        blocks = []
        for name, (cert, key) in certs.items():
            extra = ""
            if name == "client_cert":
                extra = f"ssl_verify_client on; ssl_client_certificate {self.ca.path};"
            blocks.append(f"""
  server {{
    listen 127.0.0.1:{self.port[name]} ssl http2;
    ssl_certificate {cert}; ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    {extra}
    {proxy}
  }}""")
        blocks.append(f"""
  server {{
    listen 127.0.0.1:{self.port['redirect']};
    return 301 https://127.0.0.1:{self.port['good']}$request_uri;
  }}""")
        self.access_log = folder / "access.log"
        self.nginx = NginxProcess(folder, f"""
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  log_format brief '$server_port $server_protocol $status $request';
  access_log {self.access_log} brief;
  {''.join(blocks)}""", self.port.values())

    def address(self, name):
        return f"127.0.0.1:{self.port[name]}"

    def url(self, name):
        scheme = "http" if name == "redirect" else "https"
        return f"{scheme}://{self.address(name)}"

    def requests(self):
        """The access log's lines: server port, protocol, status, request line."""
        return self.access_log.read_text().splitlines() if self.access_log.exists() else []

    def stop(self):
        self.nginx.stop()


def tls_site(folder, *sim_args):
    """The simulated server (started with `sim_args`) behind a TlsNginx, both below `folder`: a
    generator for a pytest fixture, which gives (sim, nginx) and stops both afterwards."""
    sim = NuvSim.for_assets(folder, *sim_args)
    try:
        nginx = TlsNginx(folder, sim.port)
    except BaseException:
        sim.stop()
        raise
    try:
        yield sim, nginx
    finally:
        nginx.stop()
        sim.stop()
