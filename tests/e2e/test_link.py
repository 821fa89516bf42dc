"""The websocket link and the dispatcher end to end: the built agent against nuv_sim.py.

The agent runs in the compatibility mode with the tool not started (--no-start-vlf) and nothing
on its XML-RPC port, so every command comes back as the drive's failure result; that is enough
to check every reply shape. Times are read from the simulator's frame log.
"""
import base64
import json
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import FAILURE, TOKEN, UNDER_WINE, free_port, registered  # noqa: E402


def keys(message):
    return list(message.keys())


IDENTITY_KEYS = ["host", "port", "executionMode", "suiteRootFolder", "protocol", "agentName"]


def test_registration_frame_is_exact_and_error_ends_the_agent(start, tmp_path):
    sim, agent = start()
    frames = sim.link.wait_for(registered)
    first = [f for f in frames if f["dir"] == "in"][0]["text"]
    vlf_port = json.loads(first)["port"]
    assert first == (
        '{\n  "register":true,\n  "host":"127.0.0.1:%d",\n  "port":%d,\n'
        '  "executionMode":"DESIGN",\n  "suiteRootFolder":"%s",\n  "protocol":"ws://",\n'
        '  "agentName":"e2e-agent"\n}' % (sim.port, vlf_port, tmp_path))

    sim.link.control(error="This agent is not wanted")
    assert agent.proc.wait(20) == 0
    log = agent.text()
    assert "ERROR This agent is not wanted" in log
    assert "Agent close requested" in log
    assert sim.link.status()["connections"] == 1


def test_reply_shapes_with_and_without_deferred(start):
    sim, _ = start()
    sim.link.wait_for(registered)
    failure = {"Output": FAILURE, "Result": {"Status": "Failure", "Errors": "1.0",
                                             "Successes": "0.0", "faultString": FAILURE}}
    cases = [
        ({"cmd": "script", "arg": {"script": "put 1"}, "vorlanDriveMsgIdent": 11},
         ["result", "vorlanDriveMsgIdent"], {"result": failure}),
        ({"cmd": "script", "arg": {"script": "put 1"}, "vorlanDriveMsgIdent": 12,
          "deferred": {"id": "d12"}},
         ["deferred", "vorlanDriveMsgIdent", "result"], {"result": failure}),
        ({"cmd": "execute", "arg": "put 1", "vorlanDriveMsgIdent": 13, "deferred": 1},
         ["msg", "vorlanDriveMsgIdent", "images"], {"msg": failure, "images": {}}),
        ({"action": "noSuchAction", "vorlanDriveMsgIdent": 16, "deferred": True},
         ["deferred", "vorlanDriveMsgIdent", "results"], {"results": []}),
    ]
    for message, reply_keys, values in cases:
        reply = sim.link.send(message)
        assert reply is not None, message
        assert keys(reply) == reply_keys + IDENTITY_KEYS, message
        assert reply["vorlanDriveMsgIdent"] == message["vorlanDriveMsgIdent"]
        if "deferred" in reply_keys:
            assert reply["deferred"] == message["deferred"]
        for key, expected in values.items():
            got = reply[key]
            if isinstance(expected, dict) and key in ("result", "msg"):
                got = json.loads(base64.urlsafe_b64decode(got))
            assert got == expected, message

    # No identifier: answered with 0. An unknown action without deferred: no reply at all.
    reply = sim.link.send({"cmd": "script", "arg": {"script": "x"}})
    assert reply["vorlanDriveMsgIdent"] == 0
    assert sim.link.send({"action": "noSuchAction", "vorlanDriveMsgIdent": 17}, timeout=1) is None


def test_bad_input_gets_no_reply_and_the_agent_goes_on(start):
    sim, agent = start()
    sim.link.wait_for(registered)
    failing = [
        {"text": "this is not JSON"},
        {"text": "[1, 2, 3]"},
        {"message": {"registered": True, "flags": ["ENABLE_NUV_CLOUD_SUT"]}},
        {"message": {"cmd": "ExecuteWithTimeout", "arg": 5, "vorlanDriveMsgIdent": 21}},
        {"message": {"cmd": "ExecuteWithTimeout", "arg": "abc", "vorlanDriveMsgIdent": 22}},
        {"message": {"cmd": "GetScreen", "arg": {"path": "/s"}, "vorlanDriveMsgIdent": 23}},
        {"message": {"cmd": "script", "vorlanDriveMsgIdent": 24}},
        {"binary": "\xff\xfe not text"},
    ]
    for raw in failing:
        assert sim.link.send(timeout=1, **raw) is None, raw
    log = agent.text()
    # The non-JSON frames are ignored quietly; the others fail with the two ERROR lines each.
    assert 'Received from server "this is not JSON"' in log
    assert log.count("while running on_message handler for message") == len(failing) - 2

    # Odd but valid: an object as identifier is echoed; a huge argument is carried through.
    reply = sim.link.send({"cmd": "execute", "arg": "x", "vorlanDriveMsgIdent": {"o": [1]}})
    assert reply["vorlanDriveMsgIdent"] == {"o": [1]}
    reply = sim.link.send({"cmd": "execute", "arg": "x" * (20 << 20), "vorlanDriveMsgIdent": 25},
                          timeout=60)
    assert reply is not None and reply["vorlanDriveMsgIdent"] == 25
    assert sim.link.status()["connections"] == 1


def open_times(frames):
    return [f["time"] for f in frames if f["dir"] == "event" and f["text"] == "open"]


def test_back_off_across_refusals_and_after_a_drop(start):
    sim, _ = start("--ws-refuse", "3")
    frames = sim.link.wait_for(registered, timeout=30)
    attempts = [f["time"] for f in frames if f["text"].startswith("refused attempt")]
    attempts += open_times(frames)
    waits = [b - a for a, b in zip(attempts, attempts[1:])]
    assert len(waits) == 3
    for got, expected in zip(waits, [1, 2, 4]):
        assert expected <= got < expected + 0.8, waits

    sim.link.control(drop=True)
    frames = sim.link.wait_for(lambda fs: len(open_times(fs)) == 2, timeout=10)
    dropped = [f["time"] for f in frames if f["text"] == "dropped by the simulator"][0]
    wait = open_times(frames)[1] - dropped
    assert 1 <= wait < 1.8


def test_missed_pong_breaks_the_link(start):
    sim, agent = start("--ws-no-pong")
    frames = sim.link.wait_for(registered)
    first_open = open_times(frames)[0]
    # A ping after 30 s, no pong within 20 s: the link is broken and reopened 1 s later.
    frames = sim.link.wait_for(lambda fs: len(open_times(fs)) == 2, timeout=70)
    assert 51 <= open_times(frames)[1] - first_open < 53
    assert "ping/pong timed out" in agent.text()


def test_tls_clients_trust_the_bundle_of_ssl_cert_file(tmp_path, clean_env, agent_path, nuv_sim):
    # A certificate for localhost that no system store trusts: only SSL_CERT_FILE makes the token
    # check (https) and the link (wss) accept it.
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    sim = nuv_sim(cert=cert, key=key)
    port = sim.port
    agents = []

    def run_agent(env):
        log = open(tmp_path / f"agent{len(agents)}.log", "w")
        agents.append((subprocess.Popen(
            [str(agent_path), "--compatibility-mode", "--server", f"localhost:{port}",
             "--token", TOKEN, "--design-mode", "--no-start-vlf", "--driveExec", "/bin/sh",
             "--port", str(free_port()), "--suite-root-folder", str(tmp_path), "--name", "tls"],
            env=dict(env, AGENT_LOG_LEVEL="DEBUG"), stdout=log, stderr=subprocess.STDOUT), log))
        return agents[-1][0], Path(log.name)

    try:
        untrusted, untrusted_log = run_agent(clean_env)
        assert untrusted.wait(30) == 1
        assert "SSL error" in untrusted_log.read_text(errors="replace")

        trusted, trusted_log = run_agent(dict(clean_env, SSL_CERT_FILE=str(cert)))
        deadline = time.monotonic() + 20
        while not registered(sim.link.frames()):
            assert time.monotonic() < deadline, trusted_log.read_text(errors="replace")
            time.sleep(0.1)
        text = trusted_log.read_text(errors="replace")
        assert "Token verified" in text
        if UNDER_WINE:
            # OpenSSL cannot read the Windows store: the agent exports it, adds the user's bundle
            # after it, and the link trusts that export.
            found = re.search(r"The TLS clients now trust the system certificate store and the "
                              r"bundle of SSL_CERT_FILE \((.*?)\), exported together to (\S+)",
                              text)
            assert found and found[1] == str(cert), text
            assert f"Opening websocket using certificates located at: {found[2]}" in text, text
        else:
            assert f"Opening websocket using certificates located at: {cert}" in text
    finally:
        for process, log in agents:
            if process.poll() is None:
                process.kill()
                process.wait(10)
            log.close()


def test_replies_queued_at_an_error_are_all_sent_before_the_close(start, tmp_path):
    # Replies larger than the socket buffers, taken slowly: when the error arrives they are still
    # waiting behind a write in progress.
    big = tmp_path / "big.txt"
    big.write_text("x" * (8 << 20))
    sim, agent = start()
    sim.link.wait_for(registered)
    sim.link.control(hold_reading=True)
    for ident in (1, 2, 3):
        sim.link.send({"action": "readFile", "arg": {"path": str(big)},
                       "vorlanDriveMsgIdent": ident},
                      wait=False)
    sim.link.send({"error": "the server ends this agent"}, wait=False)
    deadline = time.monotonic() + 20
    while "Agent close requested" not in agent.text():
        assert time.monotonic() < deadline, agent.text()
        time.sleep(0.05)
    sim.link.control(hold_reading=False)
    assert agent.proc.wait(30) == 0
    frames = sim.link.frames()
    replies = [json.loads(f["text"]).get("vorlanDriveMsgIdent") for f in frames
               if f["dir"] == "in" and '"register"' not in f["text"][:20]]
    assert replies == [1, 2, 3]
    closed = [f["n"] for f in frames if f["dir"] == "event" and f["text"] == "closed"]
    last_reply = max(f["n"] for f in frames if f["dir"] == "in")
    assert closed and closed[0] > last_reply
    assert "Dropped" not in agent.text()
