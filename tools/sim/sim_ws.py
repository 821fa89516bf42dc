"""Websocket side of the simulated NUV server: /qlws on the same port as the HTTP endpoints.

Accepts agents, logs every frame, answers a registration with "registered" and the flags, and
lets a test or a scenario file talk to the agent:

  GET  /sim/ws/frames?since=N&dir=D   every frame so far: {"n", "conn", "dir" (in/out/event),
                                "text"}; only those of direction D when given
  GET  /sim/ws/status           {"attempts", "connections", "registrations", "connected", "pings"}
  POST /sim/ws/send             {"message": {...} | "text": "..." | "binary": "<latin-1 text>",
                                 "wait": true, "timeout": 10}: sends one frame to the current
                                agent and waits for its reply (the frame carrying the same
                                vorlanDriveMsgIdent, else the next frame); {"reply": text|null}
  POST /sim/ws/control          {"refuse": N, "pong": bool, "drop": true, "close": true,
                                 "error": "reason", "flags": {...}, "hold_reading": bool}
                                ("hold_reading": stop taking frames from the agent, so that its
                                writes back up, until released)

A scenario file (--ws-scenario) is a JSON object {"steps": [...]} run once, after the first
registration; each step is one of {"say": text}, {"send": message, "timeout": s,
"save_png": path}, {"sleep": s}, {"error": reason}. Its transcript goes to standard output.
"""
import asyncio
import base64
import json
import logging
import time

from aiohttp import WSMsgType, web

log = logging.getLogger("sim.ws")
STATE = web.AppKey("sim_ws_state", object) if hasattr(web, "AppKey") else "sim_ws_state"


def add_arguments(parser):
    group = parser.add_argument_group("websocket (/qlws)")
    group.add_argument("--ws-flags", default='{"ENABLE_NUV_CLOUD_SUT": false}',
                       help="JSON object sent as 'flags' with 'registered'")
    group.add_argument("--ws-refuse", type=int, default=0,
                       help="answer the first N upgrade requests with HTTP 503")
    group.add_argument("--ws-no-pong", action="store_true", help="never answer pings")
    group.add_argument("--ws-no-register-reply", action="store_true",
                       help="do not answer registrations")
    group.add_argument("--ws-error-on-register", metavar="REASON",
                       help="answer a registration with an 'error' message (ends the agent)")
    group.add_argument("--ws-log", help="append every frame to this file as JSON lines")
    group.add_argument("--ws-scenario", help="JSON scenario run after the first registration")


class WsState:
    def __init__(self, args):
        self.flags = json.loads(args.ws_flags)
        self.refuse = args.ws_refuse
        self.answer_pings = not args.ws_no_pong
        self.register_reply = not args.ws_no_register_reply
        self.error_on_register = args.ws_error_on_register
        self.log_path = args.ws_log
        self.scenario = None
        if args.ws_scenario:
            with open(args.ws_scenario, encoding="utf-8") as f:
                self.scenario = json.load(f)
        self.scenario_task = None
        self.frames = []
        self.attempts = 0
        self.connections = 0
        self.registrations = 0
        self.pings = 0
        self.current = None  # (conn, WebSocketResponse, transport)
        self.changed = asyncio.Condition()
        self.reading = asyncio.Event()  # cleared while a test holds the reading of frames
        self.reading.set()

    async def record(self, conn, direction, text, **extra):
        entry = {"n": len(self.frames), "conn": conn, "dir": direction, "time": time.time(),
                 "text": text, **extra}
        self.frames.append(entry)
        shown = text if len(text) <= 400 else text[:400] + "...(%d chars)" % len(text)
        log.info("ws %s #%d %s", direction, conn, shown)
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        async with self.changed:
            self.changed.notify_all()

    async def send(self, text, binary=False):
        if self.current is None:
            raise web.HTTPConflict(text="no agent connected")
        conn, ws, _ = self.current
        if binary:
            await ws.send_bytes(text.encode("latin-1"))
        else:
            await ws.send_str(text)
        await self.record(conn, "out", text)
        return conn

    async def wait_reply(self, start, ident, timeout):
        """The first agent frame after index `start` answering `ident` (any frame if None)."""
        deadline = time.monotonic() + timeout
        async with self.changed:
            while True:
                for entry in self.frames[start:]:
                    if entry["dir"] != "in":
                        continue
                    try:
                        data = json.loads(entry["text"])
                    except ValueError:
                        data = None
                    if isinstance(data, dict) and data.get("register") is True:
                        continue
                    if ident is None or (isinstance(data, dict)
                                         and data.get("vorlanDriveMsgIdent") == ident):
                        return entry["text"]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                try:
                    await asyncio.wait_for(self.changed.wait(), remaining)
                except asyncio.TimeoutError:
                    return None

    async def exchange(self, message, timeout):
        """Sends `message` (a dict) and returns the reply text, or None after `timeout`."""
        start = len(self.frames)
        await self.send(json.dumps(message))
        ident = message.get("vorlanDriveMsgIdent") if isinstance(message, dict) else None
        return await self.wait_reply(start, ident, timeout)


async def qlws(request):
    st = request.app[STATE]
    st.attempts += 1
    if st.refuse > 0:
        st.refuse -= 1
        await st.record(0, "event", "refused attempt %d" % st.attempts)
        return web.Response(status=503, text="refused by the simulator")
    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    st.connections += 1
    conn = st.connections
    st.current = (conn, ws, request.transport)
    await st.record(conn, "event", "open")
    try:
        while True:
            # Not taking a frame lets aiohttp's reader fill up and stop reading the socket.
            await st.reading.wait()
            msg = await ws.receive()
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED,
                            WSMsgType.ERROR):
                break
            if msg.type == WSMsgType.PING:
                st.pings += 1
                if st.answer_pings:
                    await ws.pong(msg.data)
                continue
            if msg.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
                continue
            text = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("latin-1")
            await st.record(conn, "in", text)
            try:
                data = json.loads(text)
            except ValueError:
                continue
            if isinstance(data, dict) and data.get("register") is True:
                st.registrations += 1
                if st.error_on_register is not None:
                    await st.send(json.dumps({"error": st.error_on_register}))
                elif st.register_reply:
                    await st.send(json.dumps({"registered": True, "flags": st.flags}))
                if st.scenario is not None and st.scenario_task is None:
                    st.scenario_task = asyncio.ensure_future(run_scenario(st))
    finally:
        if st.current is not None and st.current[0] == conn:
            st.current = None
        # The agent's close code, None when the connection ended without a close frame.
        await st.record(conn, "event", "closed", close_code=ws.close_code)
    return ws


async def frames(request):
    st = request.app[STATE]
    since = int(request.query.get("since", "0"))
    direction = request.query.get("dir")
    return web.json_response([f for f in st.frames[since:]
                              if direction is None or f["dir"] == direction])


async def status(request):
    st = request.app[STATE]
    return web.json_response({"attempts": st.attempts, "connections": st.connections,
                              "registrations": st.registrations, "pings": st.pings,
                              "connected": st.current is not None})


async def send(request):
    st = request.app[STATE]
    body = await request.json()
    start = len(st.frames)
    if "message" in body:
        await st.send(json.dumps(body["message"]))
        ident = body["message"].get("vorlanDriveMsgIdent") if isinstance(body["message"],
                                                                         dict) else None
    elif "binary" in body:
        await st.send(body["binary"], binary=True)
        ident = None
    else:
        await st.send(body["text"])
        ident = None
    reply = None
    if body.get("wait", True):
        reply = await st.wait_reply(start, ident, float(body.get("timeout", 10)))
    return web.json_response({"reply": reply})


async def control(request):
    st = request.app[STATE]
    body = await request.json()
    if "refuse" in body:
        st.refuse = int(body["refuse"])
    if "pong" in body:
        st.answer_pings = bool(body["pong"])
    if "flags" in body:
        st.flags = body["flags"]
    if "hold_reading" in body:
        if body["hold_reading"]:
            st.reading.clear()
        else:
            st.reading.set()
    if "error" in body:
        await st.send(json.dumps({"error": body["error"]}))
    if body.get("drop") and st.current is not None:
        conn, _, transport = st.current
        await st.record(conn, "event", "dropped by the simulator")
        transport.close()
    if body.get("close") and st.current is not None:
        await st.current[1].close()
    return web.json_response({"ok": True})


def describe_reply(text, save_png=None):
    """A readable summary of one agent reply for the transcript."""
    try:
        data = json.loads(text)
    except (TypeError, ValueError):
        return "  (no reply)" if text is None else "  raw: %s" % text
    lines = []
    for key in ("deferred", "vorlanDriveMsgIdent"):
        if key in data:
            lines.append("  %s: %s" % (key, json.dumps(data[key])))
    for key in ("result", "msg"):
        value = data.get(key)
        if isinstance(value, str) and value not in ("", "No data here"):
            try:
                decoded = json.loads(base64.urlsafe_b64decode(value))
                lines.append("  %s (decoded): %s" % (key, json.dumps(decoded, indent=2)
                                                     .replace("\n", "\n  ")))
                continue
            except ValueError:
                pass
        if key in data:
            lines.append("  %s: %s" % (key, json.dumps(value)))
    if "images" in data:
        lines.append("  images: %s" % (", ".join(data["images"]) or "none"))
    if "sutscreen" in data:
        png = base64.b64decode(data["sutscreen"])
        lines.append("  sutscreen: PNG of %d bytes" % len(png))
        if save_png:
            with open(save_png, "wb") as f:
                f.write(png)
            lines.append("  saved as %s" % save_png)
    return "\n".join(lines)


async def run_scenario(st):
    def say(text):
        print(text, flush=True)

    registration = [f for f in st.frames if f["dir"] == "in" and '"register"' in f["text"]]
    if registration:
        say("== Registration\nagent -> server:\n" + registration[-1]["text"])
        say("server -> agent: " + json.dumps({"registered": True, "flags": st.flags}))
    for step in st.scenario.get("steps", []):
        if "say" in step:
            say("\n== " + step["say"])
        elif "sleep" in step:
            await asyncio.sleep(float(step["sleep"]))
        elif "send" in step:
            say("server -> agent: " + json.dumps(step["send"]))
            reply = await st.exchange(step["send"], float(step.get("timeout", 30)))
            say("agent -> server:\n" + describe_reply(reply, step.get("save_png")))
        elif "error" in step:
            say("server -> agent: " + json.dumps({"error": step["error"]}))
            await st.send(json.dumps({"error": step["error"]}))


def setup(app, args):
    app[STATE] = WsState(args)
    app.router.add_get("/qlws", qlws)
    app.router.add_get("/sim/ws/frames", frames)
    app.router.add_get("/sim/ws/status", status)
    app.router.add_post("/sim/ws/send", send)
    app.router.add_post("/sim/ws/control", control)
