"""Small HTTP(S) server for the HTTP client tests.

Prints its port on the first line of its output, then serves until killed. Routes:
  /seq/<key>/<s1>,<s2>,...  the n-th request under <key> gets the n-th item (the last one repeats);
                            an item is a status, optionally "r<seconds>" for a Retry-After header
  /count/<key>              {"count": requests seen under <key>}
  /echo                     JSON of the request: method, path, headers, body, client port
  /slow/<seconds>           answers 200 after that long
  /drop/<key>               closes the connection without an answer
  /redirect?to=<path>       302 to <path>
  CONNECT                   407: a proxy that wants credentials (counted as "connect")
  POST /prime               sets the answer of the scripted routes below: a JSON object with
                            "status", "body" (text), "headers" (list of [name, value]) and
                            optionally "delay" (seconds before the answer), "repeat" (the body
                            that many times over) and "drip" (seconds between the body's bytes,
                            sent one at a time after the full Content-Length)
  /asset_manager/..., /assets/...  scripted: records the request and gives the primed answer
  /last                     JSON of the last scripted request: method, path (raw, with query),
                            headers, body (latin-1 text)
With --tls DIR it serves HTTPS with a self-signed certificate for the name localhost (not
127.0.0.1) written to
DIR/cert.pem.
"""
import argparse
import datetime
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COUNTS = {}
LOCK = threading.Lock()
PRIMED = {"status": 200, "body": "{}", "headers": [["Content-Type", "application/json"]]}
LAST = {}


def count(key):
    with LOCK:
        COUNTS[key] = COUNTS.get(key, 0) + 1
        return COUNTS[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def drip(self, status, body, headers, gap):
        """An answer whose body never falls silent for long but takes len(body) * gap seconds."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for i in range(len(body)):
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()
            time.sleep(gap)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        route = parts[0]
        if route in ("asset_manager", "assets"):
            with LOCK:
                LAST.clear()
                LAST.update(method=self.command, path=self.path,
                            headers=[[k, v] for k, v in self.headers.items()],
                            body=body.decode("latin-1"))
                answer = dict(PRIMED)
            time.sleep(answer.get("delay", 0))
            body = answer["body"].encode("utf-8") * answer.get("repeat", 1)
            headers = [tuple(h) for h in answer["headers"]]
            if answer.get("drip"):
                self.drip(answer["status"], body, headers, answer["drip"])
            else:
                self.reply(answer["status"], body, headers)
        elif route == "prime":
            with LOCK:
                PRIMED.clear()
                PRIMED.update(json.loads(body))
            self.reply(204)
        elif route == "last":
            with LOCK:
                self.reply(200, json.dumps(LAST).encode(), [("Content-Type", "application/json")])
        elif route == "seq":
            n = count(parts[1])
            items = parts[2].split(",")
            item = items[min(n, len(items)) - 1]
            status, _, retry_after = item.partition("r")
            headers = [("Retry-After", retry_after)] if retry_after else []
            self.reply(int(status), ("answer %d" % n).encode(), headers)
        elif route == "count":
            with LOCK:
                n = COUNTS.get(parts[1], 0)
            self.reply(200, json.dumps({"count": n}).encode(), [("Content-Type", "application/json")])
        elif route == "echo":
            echo = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "port": self.client_address[1],
            }
            self.reply(200, json.dumps(echo).encode(), [("Content-Type", "application/json"),
                                                       ("X-Echo", "one"), ("X-Echo", "two")])
        elif route == "slow":
            time.sleep(float(parts[1]))
            self.reply(200, b"late")
        elif route == "drop":
            count(parts[1])
            self.close_connection = True
        elif route == "redirect":
            self.reply(302, b"", [("Location", query["to"][0])])
        else:
            self.reply(404, b"no such route")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

    def do_CONNECT(self):
        """As a proxy that refuses every tunnel for want of credentials (407)."""
        count("connect")
        self.reply(407, b"", [("Proxy-Authenticate", 'Basic realm="test"')])


class QuietServer(ThreadingHTTPServer):
    """Clients that hang up early (time-out and size-limit tests) are expected, not errors."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def write_certificate(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls")
    args = parser.parse_args()
    server = QuietServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        cert_path, key_path = write_certificate(args.tls)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
