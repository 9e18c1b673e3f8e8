#!/usr/bin/python3
"""Envelope members, library against Google protobuf, both directions.

For every case of envelope_cases.py:
  * Google protobuf builds the message; the library parses its bytes, renders
    it (reading every field through the generated getters) and serialises it
    again. The rendering must equal the one this script derives from Google's
    message, and Google must decode the library's bytes to an equal message.
  * The library builds the same case with its own setters; Google must decode
    the bytes to an equal message, and the rendering must match too.

The expected rendering is computed here from Google's decoding, independently
of the library: field names as keys, absent fields left out, bytes as hex
pairs, maps as objects keyed by decimal keys, records without declared fields
by field number; and the text must be what Python's json module dumps with
sorted keys, compact separators and ASCII escapes.
"""

import argparse
import json
import os
import subprocess
import sys

from google.protobuf import descriptor as _descriptor

FD = _descriptor.FieldDescriptor


def _hex(data):
    return "-".join("%02x" % b for b in data)


def _read_varint(data, pos):
    shift = 0
    value = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("bad varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value & ((1 << 64) - 1), pos


def _decode_fields(data):
    """Wire fields as {id: [(wire_type, value)]}; raises on malformed input."""
    fields = {}
    pos = 0
    while pos < len(data):
        tag, pos = _read_varint(data, pos)
        field_id, wire_type = tag >> 3, tag & 7
        if field_id == 0 or field_id >= (1 << 29):
            raise ValueError("bad field id")
        if wire_type == 0:
            value, pos = _read_varint(data, pos)
        elif wire_type == 1:
            if pos + 8 > len(data):
                raise ValueError("truncated")
            value = int.from_bytes(data[pos:pos + 8], "little")
            pos += 8
        elif wire_type == 5:
            if pos + 4 > len(data):
                raise ValueError("truncated")
            value = int.from_bytes(data[pos:pos + 4], "little")
            pos += 4
        elif wire_type == 2:
            length, pos = _read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("truncated")
            value = data[pos:pos + length]
            pos += length
        else:
            raise ValueError("bad wire type")
        fields.setdefault(field_id, []).append((wire_type, value))
    return fields


def _ascii_or_hex(data):
    if any(0x20 <= b < 0x7F for b in data):
        return data.decode("utf-8", errors="replace")
    return _hex(data)


def render_raw(data):
    """A record without declared fields, rendered field by field by number."""
    out = None
    for field_id, values in sorted(_decode_fields(data).items()):
        key = str(field_id)
        lengths = [v for t, v in values if t == 2]
        if lengths:
            try:
                shown = [render_raw(v) for v in lengths]
            except ValueError:
                shown = [_ascii_or_hex(v) for v in lengths]
        else:
            shown = None
            for wire_type in (0, 1, 5):
                numbers = [v for t, v in values if t == wire_type]
                if numbers:
                    shown = numbers
                    break
            if shown is None:
                continue
        if out is None:
            out = {}
        out[key] = shown[0] if len(shown) == 1 else shown
    return out


def _scalar(field, value):
    if field.type == FD.TYPE_BYTES:
        return _hex(value)
    if field.type == FD.TYPE_DOUBLE:
        return float(value)
    if field.type == FD.TYPE_BOOL:
        return bool(value)
    return value


def _map_value(field, value):
    if field.type == FD.TYPE_MESSAGE:
        return render(value)
    if field.type == FD.TYPE_BYTES:
        return list(value)
    return _scalar(field, value)


def render(message):
    """The library's JSON form of a Google message."""
    fields = message.DESCRIPTOR.fields
    if not fields:
        return render_raw(message.SerializeToString())
    out = None
    for field in sorted(fields, key=lambda f: f.number):
        if field.label == FD.LABEL_REPEATED:
            values = getattr(message, field.name)
            if len(values) == 0:
                continue
            if field.message_type is not None and field.message_type.GetOptions().map_entry:
                value_field = field.message_type.fields_by_name["value"]
                value = {str(k): _map_value(value_field, v) for k, v in values.items()}
            elif field.type == FD.TYPE_MESSAGE:
                value = [render(v) for v in values]
            else:
                value = [_scalar(field, v) for v in values]
        else:
            if not message.HasField(field.name):
                continue
            v = getattr(message, field.name)
            value = render(v) if field.type == FD.TYPE_MESSAGE else _scalar(field, v)
        if out is None:
            out = {}
        out[field.name] = value
    return out


def same(a, b, path="$"):
    """Strict JSON equality: a float is not an int, a bool is not a number."""
    if type(a) is not type(b):
        return "%s: %r (%s) != %r (%s)" % (path, a, type(a).__name__, b, type(b).__name__)
    if isinstance(a, dict):
        if sorted(a) != sorted(b):
            return "%s: keys %s != %s" % (path, sorted(a), sorted(b))
        for k in a:
            diff = same(a[k], b[k], path + "." + k)
            if diff:
                return diff
    elif isinstance(a, list):
        if len(a) != len(b):
            return "%s: %d elements != %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            diff = same(x, y, "%s[%d]" % (path, i))
            if diff:
                return diff
    elif a != b:
        return "%s: %r != %r" % (path, a, b)
    return None


class Modules:
    def __init__(self):
        import entity_state_pb2
        import from_worker_pb2
        import to_worker_pb2
        self.entity_state_pb2 = entity_state_pb2
        self.from_worker_pb2 = from_worker_pb2
        self.to_worker_pb2 = to_worker_pb2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--pb", required=True, help="directory of the generated *_pb2.py")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.pb)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import envelope_cases

    pb = Modules()
    cases = envelope_cases.all_cases(pb)
    os.makedirs(args.work, exist_ok=True)

    listed = subprocess.run([args.tool, "list"], check=True, capture_output=True,
                            text=True).stdout.split()
    failures = []
    if sorted(listed) != sorted(cases):
        failures.append("case lists differ: only here %s, only in the tool %s" % (
            sorted(set(cases) - set(listed)), sorted(set(listed) - set(cases))))

    # One tool run for every command: each line of its output answers one line
    # of input, with the library's rendering of the message.
    commands = []
    expected = {}
    for name, (cls, _) in sorted(cases.items()):
        message = envelope_cases.build(pb, name)
        expected[name] = message
        kind = "to" if cls is pb.to_worker_pb2.ToWorker else "from"
        source = os.path.join(args.work, name + ".google.bin")
        with open(source, "wb") as f:
            f.write(message.SerializeToString())
        commands.append(("parse", name, "parse %s %s %s" % (
            kind, source, os.path.join(args.work, name + ".reserialised.bin"))))
        if name in listed:
            commands.append(("build", name, "build %s %s" % (
                name, os.path.join(args.work, name + ".library.bin"))))
    run = subprocess.run([args.tool, "run"], input="\n".join(c[2] for c in commands) + "\n",
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stderr)
        print("corpus tool failed with status %d" % run.returncode)
        return 1
    lines = run.stdout.splitlines()
    if len(lines) != len(commands):
        print("corpus tool answered %d of %d commands" % (len(lines), len(commands)))
        return 1

    for (what, name, _), line in zip(commands, lines):
        message = expected[name]
        want_json = render(message)
        try:
            got_json = json.loads(line)
        except ValueError as e:
            failures.append("%s %s: rendering is not JSON (%s): %s" % (what, name, e, line))
            continue
        diff = same(got_json, want_json)
        if diff:
            failures.append("%s %s: rendering differs at %s\n  library: %s\n  google:  %s" % (
                what, name, diff, line, envelope_cases._json_text(want_json)))
        elif line != envelope_cases._json_text(want_json):
            # Same values, different text: key order, spacing or escaping.
            failures.append("%s %s: rendering text differs\n  library: %s\n  python:  %s" % (
                what, name, line, envelope_cases._json_text(want_json)))
        suffix = ".reserialised.bin" if what == "parse" else ".library.bin"
        with open(os.path.join(args.work, name + suffix), "rb") as f:
            data = f.read()
        decoded = type(message)()
        try:
            decoded.ParseFromString(data)
        except Exception as e:  # noqa: BLE001 - any decode failure is a finding
            failures.append("%s %s: Google cannot decode the library's bytes: %s" % (what, name, e))
            continue
        if decoded != message or decoded.SerializeToString(deterministic=True) != \
                message.SerializeToString(deterministic=True):
            failures.append("%s %s: Google decodes the library's bytes differently\n"
                            "  library: %s\n  google:  %s" % (what, name, decoded, message))

    for f in failures:
        print("FAIL " + f)
    print("%d commands over %d cases, %d failures" % (len(commands), len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
