#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the texts that the
unit tests feed the same parsers, plus a few hand-made inputs for the targets whose input has
several parts (separated by NUL bytes). Files are named by the SHA-1 of their content, so running
it again adds nothing twice. Usage: fuzz/make_corpus.py"""
import hashlib
import re
import struct
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
UNIT = ROOT / "tests" / "unit"
CORPUS = ROOT / "fuzz" / "corpus"

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def literals(path):
    """C++ string literals of a source file, adjacent ones joined, escapes resolved."""
    text = (UNIT / path).read_text(encoding="utf-8")
    out, i, pending = [], 0, None
    token = re.compile(r'R"([^(]*)\(|"|//[^\n]*|/\*.*?\*/|\'(?:\\.|[^\\\'])\'|[^\s"]', re.S)
    while i < len(text):
        m = token.match(text, i)
        if not m:
            i += 1
            continue
        t = m.group(0)
        if t.startswith("//") or t.startswith("/*") or t.startswith("'"):
            i = m.end()
            continue
        if t.startswith('R"'):
            end = text.index(")" + m.group(1) + '"', m.end())
            value = text[m.end():end]
            i = end + len(m.group(1)) + 2
        elif t == '"':
            j, chars = m.end(), []
            while text[j] != '"':
                if text[j] == "\\":
                    nxt = text[j + 1]
                    if nxt == "x":
                        h = re.match(r"[0-9a-fA-F]+", text[j + 2:]).group(0)
                        chars.append(chr(int(h, 16)))
                        j += 2 + len(h)
                        continue
                    chars.append(ESCAPES.get(nxt, nxt))
                    j += 2
                    continue
                chars.append(text[j])
                j += 1
            value = "".join(chars)
            i = j + 1
        else:
            if pending is not None:
                out.append(pending)
                pending = None
            i = m.end()
            continue
        pending = value if pending is None else pending + value
    if pending is not None:
        out.append(pending)
    return out


def write(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def response(value_xml):
    return ("<?xml version='1.0'?><methodResponse><params><param>" + value_xml +
            "</param></params></methodResponse>")


def ws_frame(opcode, payload, fin=True, mask=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        head += mask
        payload = bytes(b ^ mask[k % 4] for k, b in enumerate(payload))
    return head + payload


def main():
    xml_values = [s for s in literals("agent/drive/xmlrpc_test.cpp") if "<value" in s]
    xml_documents = [s for s in literals("agent/drive/xmlrpc_test.cpp") if "methodResponse" in s]
    for s in xml_values:
        write("xmlrpc_fuzz", response(s))
    for s in xml_documents:
        write("xmlrpc_fuzz", s)

    frames = [s for s in literals("agent/link/dispatcher_test.cpp")
              if s.lstrip().startswith("{") and '"' in s]
    answers = [response("<value><array><data><value>Output=done, </value><value><struct>"
                        "<member><name>Output</name><value>done a.png</value></member>"
                        "<member><name>Result</name><value><struct><member><name>RunDate</name>"
                        "<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>"
                        "</member></struct></value></member></struct></value></data></array>"
                        "</value>"),
               response("<value><struct><member><name>width</name><value><int>2</int></value>"
                        "</member><member><name>height</name><value><int>1</int></value>"
                        "</member><member><name>data</name><value><base64>AAAAAAAA</base64>"
                        "</value></member></struct></value>")]
    for k, frame in enumerate(frames):
        write("dispatcher_fuzz", frame + "\0" + answers[k % len(answers)])

    for s in literals("agent/settings/ini_config_parser_test.cpp"):
        if "=" in s or ":" in s or "[" in s:
            write("ini_fuzz", s)

    for words in (["80", "4000", "0", "https://nuv.example/", "--server", "h:1", "--mode", "RUN"],
                  ["", "", "1", "", "-s", "host", "--vlfgui", "--retry-auth", "--env-id", "7"],
                  ["120", "x", "0", "http://u:p@h/", "--help"],
                  ["", "", "0", "", "--", "--server", "rest"]):
        write("command_line_fuzz", "\0".join(words))

    for s in literals("asset_manager/common/suite_info_test.cpp"):
        if "=" in s:
            write("suite_info_fuzz", s if s.lstrip().startswith("{") else "{" + s + "}")
    write("suite_info_fuzz",
          '{\n    helperSuitesInfo = ( { filePath = "../Helper"; disabled = 0; }, '
          '{ filePath = "C:\\\\x\\\\Old"; disabled = 1; } );\n    helpedSuitesInfo = ();\n'
          '    name = "Suite";\n}')

    for s in literals("asset_manager/client/ignore_rules_test.cpp"):
        if s and len(s) < 400:
            write("vamignore_fuzz", s)
    write("vamignore_fuzz", "# comment\nResults/\n**/*.png\nImages/sub/**\n[!a]*.txt\n")

    selectors = {"index": 0, "changes": 1, "asset": 2, "version": 3, "lock": 4}
    for name in ("asset_manager/common/index_test.cpp",
                 "asset_manager/common/asset_records_test.cpp"):
        for s in literals(name):
            st = s.lstrip()
            if not st.startswith(("{", "[")):
                continue
            for selector in range(8):
                write("records_fuzz", bytes([selector]) + s.encode())
    write("records_fuzz", b"\x07" + b'{"type": "error/asset-locked", "title": "Locked", '
          b'"detail": "The asset is locked", "status": 409}')

    tokens = [s for s in literals("iam/auth/jwt_test.cpp") if s.count(".") == 2 and " " not in s]
    # Tokens signed with the target's own HS256 secret verify, so its claim checks are reached.
    import jwt
    for claims in ({"iss": "nuv.vorlan.com", "exp": 1800000000, "iat": 1600000000, "sub": "7",
                    "user": "admin", "groups": ["admin"], "rand": 3},
                   {"iss": "nuv.vorlan.com", "exp": 1800000000, "iat": 1600000000, "jti": "j",
                    "aud": [], "azp": "nuv-web", "typ": "Bearer", "preferred_username": "agent",
                    "sub": "s", "nuv_id": "n", "realm_access": {"roles": ["nuv-agent"]},
                    "resource_access": {"nuv": {"roles": ["user"]}}, "groups": []},
                   {"iss": "other", "exp": 1}):
        tokens.append(jwt.encode(claims, "fuzz-hs256-secret", algorithm="HS256"))
    claims = [s for s in literals("iam/auth/token_records_test.cpp") if s.lstrip().startswith("{")]
    claims += ['{"access_token": "abc", "expires_in": 300, "token_type": "bearer"}',
               '{"kty": "RSA", "n": "sXch", "e": "AQAB"}',
               '{"iss": "nuv.vorlan.com", "exp": 1800000000, "sub": "u", "user": "u", '
               '"groups": [], "rand": 1}']
    for token in tokens:
        for c in claims:
            write("jwt_fuzz", token + "\0" + c + "\0" + "Bearer " + token)

    for s in literals("utils/glob_test.cpp"):
        if s and "/" not in s[:1] and len(s) < 100:
            write("patterns_fuzz", s + "\0" + "a.png" + "\0" + "Log  shot.png  done")
    write("patterns_fuzz", "**/*.png\0[x].png\0capturescreen shot.png\nLog Images/a.png \n")

    text = "{\"cmd\": \"ping\"}".encode()
    for data in (ws_frame(1, text),
                 ws_frame(1, text[:5], fin=False) + ws_frame(9, b"p") + ws_frame(0, text[5:]),
                 ws_frame(1, "é".encode()) + ws_frame(2, b"\xff\xfe"),
                 ws_frame(1, b"\xc3", fin=False) + ws_frame(0, b"\xa9"),
                 ws_frame(1, b"x" * 2000),
                 ws_frame(1, text, mask=b"abcd"),
                 ws_frame(8, struct.pack(">H", 1000) + b"bye")):
        write("websocket_text_fuzz", data)


if __name__ == "__main__":
    main()
