"""Holds the frames the bridge writes to docs/protocol.schema.json, the schema extensions
generate their types from: every test that drives the executable checks every frame it reads.

In a Python test: frame_schema.check(body) raises AssertionError naming what is wrong, and
frame_schema.problems(body) lists it. Run as a program (--serve), it checks frames for the C++
runner: bodies come in on standard input framed as the bridge frames them (a 4-byte
native-order length, then the body), and for each one line goes out, "ok" or what is wrong.
"""

import functools
import json
import sys
from pathlib import Path

SCHEMA = Path(__file__).resolve().parents[2] / "docs" / "protocol.schema.json"
MAX_FRAME_LEN = 1024 * 1024


# The kinds of frame the bridge writes, each a schema of its own in BridgeFrame's oneOf.
KINDS = ("StatusAnswer", "ScanAnswer", "ConnectAnswer", "ReadAnswer", "DoneAnswer", "ErrorAnswer", "NotificationPush")


@functools.lru_cache(maxsize=None)
def validator(definition="BridgeFrame"):
    """The validator of one definition of the schema, built once per process."""
    # Imported at first use: a script that imports a driver only for its other helpers loads no
    # jsonschema.
    from jsonschema import Draft202012Validator
    document = json.loads(SCHEMA.read_text(encoding="utf-8"))
    Draft202012Validator.check_schema(document)
    return Draft202012Validator({"$ref": f"#/$defs/{definition}", "$defs": document["$defs"]})


def explained(frame):
    """Why the frame fails: the errors of the kind of frame it comes closest to, since the
    errors of a failed oneOf say only that no kind matched."""
    from jsonschema.exceptions import best_match

    def closeness(errors):  # fewer errors first, then errors deeper inside the frame
        return len(errors), -max(len(error.absolute_path) for error in errors)
    fewest = min((list(validator(kind).iter_errors(frame)) for kind in KINDS), key=closeness)
    worst = best_match(fewest)
    where = "/".join(str(part) for part in worst.absolute_path) or "the frame"
    return f"at {where}: {worst.message[:300]}"


def problems(body):
    """What is wrong with one frame body (bytes, text or the parsed object); empty when nothing."""
    if isinstance(body, (bytes, bytearray)):
        try:
            body = bytes(body).decode("utf-8")
        except UnicodeDecodeError as error:
            return [f"not UTF-8: {error}"]
    if isinstance(body, str):
        try:
            frame = json.loads(body)
        except ValueError as error:
            return [f"not JSON: {error}: {body[:200]!r}"]
    else:
        frame = body
    if validator().is_valid(frame):
        return []
    shown = json.dumps(frame, ensure_ascii=False)
    return [f"{shown[:300]} breaks docs/protocol.schema.json {explained(frame)}"]


def check(body):
    """Raises AssertionError when the frame breaks the schema; returns the parsed frame."""
    found = problems(body)
    if found:
        raise AssertionError("; ".join(found))
    return json.loads(body) if isinstance(body, (bytes, bytearray, str)) else body


def split_frames(stream):
    """The bodies of a byte stream of whole frames."""
    bodies = []
    while stream:
        length = int.from_bytes(stream[:4], sys.byteorder)
        if len(stream) < 4 or length > MAX_FRAME_LEN or len(stream) < 4 + length:
            raise AssertionError(f"not a stream of whole frames: {bytes(stream[:40])!r}")
        bodies.append(bytes(stream[4:4 + length]))
        stream = stream[4 + length:]
    return bodies


def serve():
    source, sink = sys.stdin.buffer, sys.stdout
    while True:
        header = source.read(4)
        if len(header) < 4:
            return
        body = source.read(int.from_bytes(header, sys.byteorder))
        found = problems(body)
        sink.write(" | ".join(found).replace("\n", " ") + "\n" if found else "ok\n")
        sink.flush()


if __name__ == "__main__":
    if sys.argv[1:] != ["--serve"]:
        sys.exit("usage: frame_schema.py --serve")
    serve()
