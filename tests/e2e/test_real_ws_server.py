"""The websocket link against a real server nobody here wrote: Python's `websockets` library
(tests/e2e/peers/ws_server.py) with its keepalive pings. A busy agent still answers pings, an
answer naming an extension the agent never offered fails the opening, every close code the server
may send is answered with a close, a message over the frame limit is refused with 1009, and a wss
certificate failure names its cause.
"""
import base64
import datetime
import json

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import (AGENT, FAKE_VLF, TOKEN, Agent, LoggedAgent, free_port, wait_for_port,
                      wait_until)
from peers.ws_server import RealWsServer

MiB = 1 << 20
FRAME_LIMIT = 256 * MiB  # the agent's largest message from the server


@pytest.fixture
def started():
    """Servers and agents to end after the test, last started first."""
    things = []
    yield things
    for thing in reversed(things):
        thing.stop()


def serve(started, **options):
    server = RealWsServer(TOKEN, **options)
    started.append(server)
    return server


def agent_for(started, tmp_path, env, server, **options):
    agent = Agent(tmp_path, env, server, **options)
    started.append(agent)
    return agent


def idents(connection):
    return [reply.get("vorlanDriveMsgIdent") for reply in connection.replies()]


# (case, messages sent while the script runs, bytes of padding in each)
BUSY_CASES = [
    ("40 messages, 40 MiB", 40, MiB),
    ("one message of 100 MB", 1, 100 * 1000 * 1000),
]


@pytest.mark.parametrize("count,pad", [c[1:] for c in BUSY_CASES], ids=[c[0] for c in BUSY_CASES])
def test_pings_are_answered_while_a_script_holds_the_agent(started, tmp_path, clean_env, count,
                                                           pad):
    # The server's keepalive pings every 0.5 s and closes with 1011 when a pong is 1 s late; its
    # own pings below sit behind every message sent during the script.
    server = serve(started)
    agent = agent_for(started, tmp_path, clean_env, server, tool=FAKE_VLF)
    link = server.registered()
    wait_for_port(agent.port)  # the tool's XML-RPC port
    release = tmp_path / "release"
    server.send(link, {"cmd": "execute", "arg": f"waitfor {release}", "vorlanDriveMsgIdent": 1})
    wait_until(lambda: "Executing on VLF: execute(waitfor" in agent.text(), what="the script")
    sent = list(range(100, 100 + count))
    for ident in sent:
        server.send(link, {"action": "noSuchAction", "deferred": True,
                           "vorlanDriveMsgIdent": ident, "pad": "p" * pad})
    assert server.pongs(link, 3), "a ping behind the messages got no pong in time"
    release.touch()
    server.wait(lambda s: len(link.replies()) == count + 1 or link.ended, timeout=60,
                what="every reply")
    assert not link.ended, (link.close_code, link.close_reason)
    assert idents(link) == [1] + sent
    result = json.loads(base64.urlsafe_b64decode(link.replies()[0]["msg"]))
    assert f"waitfor {release}" in result["Output"]
    log = agent.text()
    assert "reading from the server paused" not in log
    assert "Dropped" not in log


def test_an_answer_naming_an_extension_never_offered_fails_the_opening(started, tmp_path,
                                                                         clean_env):
    server = serve(started, forced_deflate=True)
    agent = agent_for(started, tmp_path, clean_env, server)
    # Refused at every attempt, before a registration: no protocol error, no register loop.
    server.wait(lambda s: len(s.connections) >= 2 and all(c.ended for c in s.connections),
                what="two refused openings")
    assert all(c.messages == [] for c in server.connections)
    log = agent.text()
    assert log.count('Sec-WebSocket-Extensions "permessage-deflate", which the agent did not '
                     'offer') >= 2, log[-3000:]
    assert "websocket opened" not in log


# (close code the server sends, close code the agent answers with). Boost.Beast refuses 1014 as
# reserved although IANA has registered it (Bad Gateway): the agent answers it with 1000.
CLOSE_CASES = [(1000, 1000), (1001, 1001), (1008, 1008), (1011, 1011), (1012, 1012),
               (1013, 1013), (1014, 1000), (3000, 3000), (4999, 4999)]


def test_every_close_code_of_the_server_is_answered_with_a_close(started, tmp_path, clean_env):
    server = serve(started)
    agent = agent_for(started, tmp_path, clean_env, server)
    answered = []
    for number, (code, _) in enumerate(CLOSE_CASES, start=1):
        link = server.registered(number)
        server.close(link, code, f"closed with {code}")
        answered.append((code, link.close_code))
    assert answered == CLOSE_CASES
    log = agent.text()
    assert "reason code was invalid" not in log
    assert 'The server closed the connection with code 1014 ("closed with 1014")' in log


# (case, text of each piece, pieces): the message is one byte or one fragment over the limit.
OVERSIZE_CASES = [("one frame", "x" * (FRAME_LIMIT + 1), 1),
                  ("fragments of 1 MiB", "x" * MiB, FRAME_LIMIT // MiB + 1)]


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("chunk,count", [c[1:] for c in OVERSIZE_CASES],
                         ids=[c[0] for c in OVERSIZE_CASES])
def test_a_message_over_the_frame_limit_is_refused_with_1009(started, tmp_path, clean_env, chunk,
                                                             count, tls):
    if tls:
        ca, pairs = make_certificates(tmp_path)
        server = serve(started, tls=pairs["good"])
        agent = TlsAgent(tmp_path, clean_env, server, ca)
        started.append(agent)
    else:
        server = serve(started)
        agent = agent_for(started, tmp_path, clean_env, server)
    link = server.registered()
    server.send_large(link, chunk, count)
    server.wait(lambda s: link.ended, what="the end of the connection")
    assert link.close_code == 1009, (link.close_code, agent.text()[-2000:])
    # The agent goes on with a new connection.
    server.registered(2)
    assert agent.proc.poll() is None


def certificate(subject, issuer, key, issuer_key, names, days, ca=False):
    """A certificate for `names` valid for `days` from now (in the past when negative)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = sorted([now, now + datetime.timedelta(days=days)])
    if days < 0:
        start -= datetime.timedelta(days=1)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if names:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def write_pair(folder, name, cert, key):
    cert_path, key_path = folder / f"{name}.pem", folder / f"{name}.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def make_certificates(folder):
    """A private CA, a good certificate for localhost, and two bad ones it signed: expired, and
    for another host. Gives (CA file, {name: (certificate, key)})."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate("nuv e2e CA", "nuv e2e CA", ca_key, ca_key, [], 1, ca=True)
    ca_path, _ = write_pair(folder, "ca", ca, ca_key)
    pairs = {}
    for name, names, days in [("good", ["localhost"], 1), ("expired", ["localhost"], -1),
                              ("other-host", ["other.example"], 1)]:
        key = ec.generate_private_key(ec.SECP256R1())
        pairs[name] = write_pair(folder, name, certificate(names[0], "nuv e2e CA", key, ca_key,
                                                           names, days), key)
    return ca_path, pairs


class TlsAgent(LoggedAgent):
    """The agent against `server` over wss (and https for its token check), trusting `ca`."""

    def __init__(self, folder, env, server, ca):
        super().__init__(folder)
        self.start(
            [AGENT, "--compatibility-mode", "--server", f"localhost:{server.port}",
             "--token", TOKEN, "--design-mode", "--no-start-vlf", "--driveExec", "/bin/sh",
             "--port", free_port(), "--suite-root-folder", folder, "--name", "tls"],
            dict(env, AGENT_LOG_LEVEL="DEBUG", SSL_CERT_FILE=str(ca)))


# (certificate the websocket meets, what the log must name)
TLS_CASES = [("expired", "certificate has expired"),
             ("other-host", "hostname mismatch (the certificate is not for localhost)")]


@pytest.mark.parametrize("name,reason", TLS_CASES, ids=[c[0] for c in TLS_CASES])
def test_a_refused_server_certificate_is_logged_with_its_reason(started, tmp_path, clean_env,
                                                                name, reason):
    ca, pairs = make_certificates(tmp_path)
    # The token check (https) meets the good certificate; the websocket after it the bad one.
    server = serve(started, tls=pairs["good"], websocket_tls=pairs[name])
    agent = TlsAgent(tmp_path, clean_env, server, ca)
    started.append(agent)
    wait_until(lambda: "Websocket connection closed" in agent.text(),
               what="the websocket's failure")
    log = agent.text()
    assert "Token verified" in log
    assert f"certificate verify failed ({reason})" in log, log[-3000:]
    assert server.connections == []
