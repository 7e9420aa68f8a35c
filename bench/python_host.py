#!/usr/bin/python3
"""A plain single-threaded native-messaging host in Python, as a script author would write one:
read a frame, parse the JSON, answer a status request, flush. host_bench.py holds the bridge
to at least this: a compiled host that is slower per request than a script has work to do.

    python_host.py VERSION
"""

import json
import struct
import sys


def main():
    version = sys.argv[1]
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while True:
        prefix = stdin.read(4)
        if len(prefix) < 4:
            return 0 if not prefix else 1
        (length,) = struct.unpack("=I", prefix)
        request = json.loads(stdin.read(length))
        answer = json.dumps({"id": request["id"], "ok": True, "bridgeVersion": version, "os": "macos",
                             "powered": True}, separators=(",", ":")).encode()
        stdout.write(struct.pack("=I", len(answer)) + answer)
        stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
