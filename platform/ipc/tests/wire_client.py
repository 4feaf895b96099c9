#!/usr/bin/env python3
"""Speaks the helper's wire format on its own: wire_client.py SOCKET COMMAND...

Sends each command on one connection and prints, per reply, "ok" or the error text. When the
service gives no reply it prints "no reply" and exits with 69.
"""
import json
import socket
import sys


def main():
    path, commands = sys.argv[1], sys.argv[2:]
    out = sys.stdout.buffer
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.connect(path)
        reader = conn.makefile("rb")
        for command in commands:
            request = {
                "interface": "MarrowlinkProxyHelperProtocol",
                "selector": "request:withReply:",
                "command": command,
            }
            conn.sendall(json.dumps(request).encode("utf-8") + b"\n")
            line = reader.readline()
            if not line.endswith(b"\n"):
                out.write(b"no reply\n")
                out.flush()
                return 69
            reply = json.loads(line)["reply"]
            out.write(b"ok\n" if reply is None else reply.encode("utf-8") + b"\n")
            out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
