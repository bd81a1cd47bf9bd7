#!/usr/bin/env python3
"""Stands in for a local Python bridge server (KiCad or Fusion 360).

Started as `fake_bridge.py --port N [--as-uid UID]`. It reads `stand-in.json` beside itself on
every request (so a test can change its answers while it runs):
  health_status, health_body        the /health answer (default 200, {"status":"ok"})
  command_status, command_body      the /command answer; command_body is sent as given (a JSON
                                    value is written as JSON, a text raw); default: an echo
  command_delay_ms                  pause before answering /command
  bind_delay_ms                     pause before listening
  child                             "plain" or "ignore-term": a child process of its own that
                                    sleeps (the second kind ignoring SIGTERM), read at start
It appends one line to `starts.log` per start ({"argv","cwd","pid"}, and "child" with that
child's pid) and one to `requests.log` per request ({"method","path","body"}).
"""
import json
import os
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))


def settings():
    try:
        with open(os.path.join(HERE, "stand-in.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(name, entry):
    try:
        with open(os.path.join(HERE, name), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
    except OSError:
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body if isinstance(body, str) else json.dumps(body)
        raw = data.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        record("requests.log", {"method": "GET", "path": self.path, "body": ""})
        s = settings()
        self.answer(s.get("health_status", 200), s.get("health_body", {"status": "ok"}))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record("requests.log", {"method": "POST", "path": self.path, "body": body})
        s = settings()
        time.sleep(s.get("command_delay_ms", 0) / 1000.0)
        if "command_body" in s:
            reply = s["command_body"]
        else:
            reply = {"success": True, "output": "echo", "data": {"received": json.loads(body)}}
        self.answer(s.get("command_status", 200), reply)


def main():
    args = sys.argv[1:]
    port = int(args[args.index("--port") + 1])
    if "--as-uid" in args:
        uid = int(args[args.index("--as-uid") + 1])
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    else:
        entry = {"argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid()}
        kind = settings().get("child")
        if kind:
            ignore = "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" if kind == "ignore-term" else ""
            code = "import signal, sys, time\n" + ignore + "print('ready', flush=True)\ntime.sleep(3600)\n"
            child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
            child.stdout.readline()  # its signal disposition is in place
            entry["child"] = child.pid
        record("starts.log", entry)
    time.sleep(settings().get("bind_delay_ms", 0) / 1000.0)
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
