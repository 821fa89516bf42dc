#!/usr/bin/python3
"""A stand-in for the test tool in its drive mode: an XML-RPC server on 127.0.0.1:<-driveport>.

It takes the tool's command line (the "-nuv-..." flags and any extra arguments are accepted and
recorded), serves StartSession, EndSession, execute, ExecuteWithTimeout, Update, CaptureImage,
GetScreen and Quit in the shapes the agent relies on, and runs a small script language of its own
so tests can drive every branch from the scripts they send:

  put TEXT              an output line
  log TEXT              an output line "Log TEXT"
  fail TEXT             an output line "FAILURE TEXT"; the run's Status becomes "Failure"
  image KEYWORD NAME    writes NAME (a PNG) into the run folder, outputs "KEYWORD  NAME"
  imagepath KEYWORD NAME  the same, but the output names the image by its full path
  imagerel KEYWORD NAME   the same, but the output names the image by its path relative to
                        the tool's working directory
  writeimage NAME       writes NAME (a PNG) into the run folder without an output line
  return TEXT           the run's ReturnValue
  connect "HOST"        the current system under test (a fault for an unknown host)
  hosts NAME:STATUS,... replaces the host list ("-" for none)
  screen KIND           how later GetScreen calls answer: ok, empty (no members), nodata
  fault CODE TEXT       answers with an XML-RPC fault
  sleep SECONDS         a slow answer
  hang                  no answer at all (an hour)
  waitfor PATH          no answer until the file PATH exists (at most an hour)
  crash                 the process dies in the middle of the call
  print TEXT            TEXT on the tool's standard output
  printhex HEX          raw bytes on the standard output (no line end added)
  bigoutput BYTES       an output line of that many characters
  answer KIND           a broken answer: notxml, wrongroot, noname, unknowntype, badbase64,
                        badutf8, array (a list where a struct belongs), status500, or an odd
                        but valid one: nulchar (an Output holding "&#0;" between "a" and "b")
  bigstruct COUNT       answers a struct of COUNT members "m0".."m<COUNT-1>" (ints) after Output
  exit CODE             answers, then ends the process with that status

Every script line is echoed in Output as ">>> line". Runs write their log file under
<suite>/Results/<script>/<run>/LogFile.txt; `Result` holds Status, Errors, Successes, LogFile and
a dateTime RunDate.

Behaviour chosen on the command line (for the process tests):
  -fake-record FILE        append one JSON line per start: argv, pid, start time and the two
                           NUV_VLF_* variables
  -fake-exit-after-start N end right after starting with status N (negative: by that signal)
  -fake-print-hex HEX      raw bytes written to the standard output at start
  -fake-flood BYTES        that many bytes of binary noise written at start
  -fake-ignore-quit        answer Quit but keep running
  -fake-spawn-child        keep a child process (sleep) running, a descendant to be killed
  -fake-screen WxH         size of the GetScreen test pattern (default 8x6)

New script commands are one function each in COMMANDS.
"""
import argparse
import datetime
import json
import os
import signal
import socketserver
import struct
import subprocess
import sys
import threading
import time
import xmlrpc.client
import zlib
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

HOST_LIST_SCRIPT = "put the AllConnectionInfo into HostList\nreturn HostList"


def pixel(x, y):
    """The GetScreen test pattern: red grows to the right, green downwards, blue is fixed."""
    return bytes(((x * 30) & 255, (y * 40) & 255, 200))


def screen_pixels(width, height):
    return b"".join(pixel(x, y) for y in range(height) for x in range(width))


def png_bytes(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def write_png(path, width=4, height=3):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(png_bytes(width, height, screen_pixels(width, height)))


RAW_ANSWERS = {
    "notxml": b"this is not XML",
    "wrongroot": b"<?xml version='1.0'?><methodCall><methodName>x</methodName></methodCall>",
    "noname": (b"<?xml version='1.0'?><methodResponse><params><param><value><struct><member>"
               b"<value><string>x</string></value></member></struct></value></param></params>"
               b"</methodResponse>"),
    "unknowntype": (b"<?xml version='1.0'?><methodResponse><params><param><value><float>1"
                    b"</float></value></param></params></methodResponse>"),
    "badbase64": (b"<?xml version='1.0'?><methodResponse><params><param><value><base64>abc"
                  b"</base64></value></param></params></methodResponse>"),
    "status500": None,  # the server answers "500 Internal Server Error"
    "nulchar": (b"<?xml version='1.0'?><methodResponse><params><param><value><struct><member>"
                b"<name>Output</name><value><string>a&#0;b</string></value></member></struct>"
                b"</value></param></params></methodResponse>"),
    "badutf8": (b"<?xml version='1.0'?><methodResponse><params><param><value><string>\xff\xfe"
                b"</string></value></param></params></methodResponse>"),
}


class Answer(Exception):
    """Raised by a script command to end the run with a value other than the run's struct."""

    def __init__(self, value):
        super().__init__("answer")
        self.value = value


class Run:
    """One script run: its output lines, status, return value and folder."""

    def __init__(self, tool, script):
        self.tool = tool
        self.script = script
        self.output = []
        self.status = "Success"
        self.errors = 0
        self.return_value = None
        suite = tool.session or tool.args.nuv_suite_root or os.getcwd()
        stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")
        self.folder = os.path.join(suite, "Results", "script", stamp)
        self.log_file = os.path.join(self.folder, "LogFile.txt")

    def result(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.log_file, "w") as f:
            f.write("\n".join(self.output) + "\n")
        value = {
            "Output": "\n".join(self.output),
            "Result": {
                "Status": self.status,
                "Errors": self.errors,
                "Successes": 0 if self.errors else 1,
                "LogFile": self.log_file,
                "RunDate": xmlrpc.client.DateTime(datetime.datetime.now()),
            },
        }
        if self.return_value is not None:
            value["ReturnValue"] = self.return_value
        return value


def cmd_put(run, rest):
    run.output.append(rest)


def cmd_log(run, rest):
    run.output.append("Log " + rest)


def cmd_fail(run, rest):
    run.output.append("FAILURE " + rest)
    run.status = "Failure"
    run.errors += 1


def write_image(run, rest, full):
    keyword, _, name = rest.partition(" ")
    path = os.path.join(run.folder, name)
    write_png(path)
    run.output.append("%s  %s" % (keyword, path if full else name))


def cmd_image(run, rest):
    write_image(run, rest, full=False)


def cmd_imagepath(run, rest):
    write_image(run, rest, full=True)


def cmd_imagerel(run, rest):
    keyword, _, name = rest.partition(" ")
    path = os.path.join(run.folder, name)
    write_png(path)
    run.output.append("%s  %s" % (keyword, os.path.relpath(path)))


def cmd_writeimage(run, rest):
    write_png(os.path.join(run.folder, rest.strip()))


def cmd_return(run, rest):
    run.return_value = rest


def cmd_connect(run, rest):
    name = rest.strip().strip('"')
    if name not in [h["Name"] for h in run.tool.hosts]:
        raise xmlrpc.client.Fault(7, "<connect> unknown host %s" % name)
    run.tool.sut = name
    run.output.append("Connected to " + name)


def cmd_hosts(run, rest):
    hosts = []
    if rest.strip() != "-":
        for item in rest.split(","):
            name, _, status = item.partition(":")
            hosts.append({"Name": name.strip(), "Status": status})
    run.tool.hosts = hosts


def cmd_screen(run, rest):
    run.tool.screen_kind = rest.strip()


def cmd_fault(run, rest):
    code, _, text = rest.partition(" ")
    raise xmlrpc.client.Fault(int(code), text)


def cmd_sleep(run, rest):
    time.sleep(float(rest))


def cmd_hang(run, rest):
    time.sleep(3600)


def cmd_waitfor(run, rest):
    deadline = time.monotonic() + 3600
    while not os.path.exists(rest) and time.monotonic() < deadline:
        time.sleep(0.05)


def cmd_crash(run, rest):
    os._exit(3)


def cmd_print(run, rest):
    print(rest, flush=True)


def cmd_printhex(run, rest):
    sys.stdout.buffer.write(bytes.fromhex(rest))
    sys.stdout.buffer.flush()


def cmd_bigoutput(run, rest):
    run.output.append("x" * int(rest))


def cmd_answer(run, rest):
    kind = rest.strip()
    if kind == "array":
        raise Answer(["not", "a", "struct"])
    run.tool.local.raw = RAW_ANSWERS[kind]
    raise Answer("placeholder replaced by the raw answer")


def cmd_bigstruct(run, rest):
    value = {"Output": "big struct"}
    value.update(("m%d" % i, i) for i in range(int(rest)))
    raise Answer(value)


def cmd_exit(run, rest):
    run.tool.exit_soon(int(rest))


COMMANDS = {
    "put": cmd_put, "log": cmd_log, "fail": cmd_fail, "image": cmd_image,
    "imagepath": cmd_imagepath, "imagerel": cmd_imagerel, "writeimage": cmd_writeimage,
    "return": cmd_return, "connect": cmd_connect,
    "hosts": cmd_hosts, "screen": cmd_screen, "fault": cmd_fault, "sleep": cmd_sleep,
    "hang": cmd_hang, "waitfor": cmd_waitfor, "crash": cmd_crash, "print": cmd_print,
    "printhex": cmd_printhex, "bigoutput": cmd_bigoutput, "answer": cmd_answer,
    "bigstruct": cmd_bigstruct, "exit": cmd_exit,
}


class Tool:
    def __init__(self, args):
        self.args = args
        self.session = ""
        self.sut = ""
        self.hosts = [{"Name": "sut-1", "Status": "Connected"}, {"Name": "sut-2", "Status": "Ready"}]
        self.screen_kind = "ok"
        self.width, self.height = (int(n) for n in args.fake_screen.split("x"))
        self.local = threading.local()
        self.child = None

    def run_script(self, script):
        if script == HOST_LIST_SCRIPT:
            run = Run(self, script)
            run.return_value = list(self.hosts)
            return run.result()
        run = Run(self, script)
        for line in script.split("\n"):
            run.output.append(">>> " + line)
            word, _, rest = line.strip().partition(" ")
            if not word:
                continue
            handler = COMMANDS.get(word.lower())
            if handler is None:
                raise xmlrpc.client.Fault(2, "<syntax> unknown command %s" % word)
            try:
                handler(run, rest)
            except Answer as answer:
                return answer.value
        return run.result()

    # ---- remote methods ----
    def StartSession(self, path):
        self.session = path
        return "Session started " + path if path else "Session started"

    def EndSession(self, path):
        self.session = ""
        return "Session ended"

    def execute(self, script):
        return self.run_script(script)

    def ExecuteWithTimeout(self, timeout, script):
        if not isinstance(timeout, int) or not isinstance(script, bytes):
            raise xmlrpc.client.Fault(3, "ExecuteWithTimeout wants an int and base64")
        return self.run_script(script.decode("utf-8", "replace"))

    def Update(self, timeout):
        run = Run(self, "Update")
        run.output.append("Update with timeout %r" % (timeout,))
        return run.result()

    def CaptureImage(self, arg):
        if "path" not in arg or "imageName" not in arg:
            raise xmlrpc.client.Fault(5, "<CaptureImage> needs path and imageName")
        target = os.path.join(arg["path"], "Results", "captures", arg["imageName"])
        write_png(target)
        return target

    def GetScreen(self, arg):
        if self.screen_kind == "empty":
            return []
        if self.screen_kind == "nodata":
            return [{"rectangle": [0, 0, self.width, self.height]}]
        data = xmlrpc.client.Binary(screen_pixels(self.width, self.height))
        return [{"data": data, "rectangle": [0, 0, self.width, self.height]}]

    def Quit(self, arg):
        if not self.args.fake_ignore_quit:
            self.exit_soon(0)
        return "Quitting"

    def exit_soon(self, status):
        def end():
            time.sleep(0.1)  # let the answer go out first
            if self.child is not None:
                self.child.kill()
            sys.stdout.flush()
            os._exit(status)
        threading.Thread(target=end, daemon=True).start()


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/", "/RPC2")


class Server(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, tool):
        super().__init__(("127.0.0.1", port), requestHandler=Handler, logRequests=False,
                         allow_none=True, use_builtin_types=True)
        self.tool = tool

    def _marshaled_dispatch(self, data, dispatch_method=None, path=None):
        self.tool.local.raw = ""
        response = super()._marshaled_dispatch(data, dispatch_method, path)
        if getattr(self.tool.local, "raw", "") is None:
            raise RuntimeError("an internal error was asked for")
        raw = getattr(self.tool.local, "raw", "")
        return raw if raw else response


def parse_args(argv):
    p = argparse.ArgumentParser(prog="fake_vlf", allow_abbrev=False)
    p.add_argument("-driveport", type=int, required=True)
    for flag in ("-nuv-base-url", "-nuv-broker-url", "-nuv-environment-name",
                 "-nuv-environment-mode", "-nuv-suite-root", "-BonjourDiscoveryEnabled",
                 "-nuv-auth-token", "-nuv-ini-file", "-nuv-execution-environment-id", "-runGUI",
                 "-RedirectOutputToFile", "-drivelogging", "-CloudSutEnabled"):
        p.add_argument(flag, dest=flag.lstrip("-").replace("-", "_"))
    p.add_argument("-fake-record")
    p.add_argument("-fake-exit-after-start", type=int)
    p.add_argument("-fake-print-hex")
    p.add_argument("-fake-flood", type=int, default=0)
    p.add_argument("-fake-ignore-quit", action="store_true")
    p.add_argument("-fake-spawn-child", action="store_true")
    p.add_argument("-fake-screen", default="8x6")
    return p.parse_known_args(argv)


def main(argv):
    args, extra = parse_args(argv)
    if args.fake_record:
        with open(args.fake_record, "a") as f:
            f.write(json.dumps({
                "argv": argv, "extra": extra, "pid": os.getpid(), "time": time.time(),
                "NUV_VLF_CLIENT_ID": os.environ.get("NUV_VLF_CLIENT_ID"),
                "NUV_VLF_CLIENT_SECRET": os.environ.get("NUV_VLF_CLIENT_SECRET"),
            }) + "\n")
    if args.fake_print_hex:
        sys.stdout.buffer.write(bytes.fromhex(args.fake_print_hex))
        sys.stdout.buffer.flush()
    if args.fake_flood:
        noise = bytes(range(256)) * 256
        left = args.fake_flood
        while left > 0:
            piece = noise[:min(left, len(noise))]
            sys.stdout.buffer.write(piece)
            left -= len(piece)
        sys.stdout.buffer.flush()
    if args.fake_exit_after_start is not None:
        code = args.fake_exit_after_start
        if code < 0:
            os.kill(os.getpid(), -code)
        return code
    tool = Tool(args)
    if args.fake_spawn_child:
        tool.child = subprocess.Popen(["sleep", "3600"])
    server = Server(args.driveport, tool)
    server.register_instance(tool)
    print("fake VLF serving on 127.0.0.1:%d" % args.driveport, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(143))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
