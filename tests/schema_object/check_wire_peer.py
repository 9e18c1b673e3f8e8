#!/usr/bin/python3
"""Checks the object model's wire format against Google's protobuf.

usage: check_wire_peer.py WIRE_PEER BUILD_DIR PROTOC

1. Objects built by the library (wire_peer write) parse with the generated
   AllTypes class to the values that were put in.
2. Messages built by Google's protobuf parse with the library (wire_peer read)
   to the values Google put in.
3. protoc --decode_raw reads a fixed sample as expected.
4. The library's documented differences from Google's encoder hold: int32
   takes at most 5 bytes, and a one-element list is written unpacked.
5. The library and protoc --decode_raw accept and refuse the same inputs
   around field number 0, which is never valid on the wire.
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

SCALARS = ["float", "double", "bool", "int32", "int64", "uint32", "uint64",
           "sint32", "sint64", "fixed32", "fixed64", "sfixed32", "sfixed64"]
RANDOM_CASES = 60


def canonical(kind, value):
    if kind == "float":
        return struct.unpack("<I", struct.pack("<f", value))[0]
    if kind == "double":
        return struct.unpack("<Q", struct.pack("<d", value))[0]
    if kind == "bool":
        return 1 if value else 0
    return value


def to_json(message):
    out = {}
    for kind in SCALARS:
        out["f_" + kind] = canonical(kind, getattr(message, "f_" + kind))
        out["r_" + kind] = [canonical(kind, v) for v in getattr(message, "r_" + kind)]
    out["f_bytes"] = message.f_bytes.hex()
    out["f_string"] = message.f_string.encode().hex()
    out["r_bytes"] = [v.hex() for v in message.r_bytes]
    out["r_string"] = [v.encode().hex() for v in message.r_string]
    if message.HasField("f_child"):
        out["f_child"] = to_json(message.f_child)
    out["r_child"] = [to_json(c) for c in message.r_child]
    return out


def random_value(rng, kind):
    bits = {"float": 32, "double": 64, "int32": 32, "int64": 64, "uint32": 32,
            "uint64": 64, "sint32": 32, "sint64": 64, "fixed32": 32,
            "fixed64": 64, "sfixed32": 32, "sfixed64": 64}
    if kind == "bool":
        return rng.random() < 0.5
    width = bits[kind]
    if kind == "float":
        return struct.unpack("<f", struct.pack("<f", rng.uniform(-1e30, 1e30)))[0]
    if kind == "double":
        return rng.choice([0.0, -0.0, 1.5, -1e300, rng.uniform(-1e9, 1e9)])
    signed = kind.startswith(("int", "sint", "sfixed"))
    edge = [0, 1, (1 << width) - 1, 1 << (width - 1), rng.getrandbits(width), rng.randrange(300)]
    value = rng.choice(edge)
    if signed and value >= 1 << (width - 1):
        value -= 1 << width
    return value


def random_message(all_types, rng, depth=0):
    message = all_types.AllTypes()
    for kind in SCALARS:
        if rng.random() < 0.5:
            setattr(message, "f_" + kind, random_value(rng, kind))
        getattr(message, "r_" + kind).extend(random_value(rng, kind) for _ in range(rng.randrange(5)))
    if rng.random() < 0.5:
        message.f_bytes = bytes(rng.getrandbits(8) for _ in range(rng.randrange(10)))
    if rng.random() < 0.5:
        message.f_string = "".join(rng.choice("abcxyz") for _ in range(rng.randrange(10)))
    message.r_bytes.extend(bytes(rng.getrandbits(8) for _ in range(rng.randrange(6))) for _ in range(rng.randrange(3)))
    message.r_string.extend("s" * rng.randrange(4) for _ in range(rng.randrange(3)))
    if depth < 3 and rng.random() < 0.4:
        message.f_child.CopyFrom(random_message(all_types, rng, depth + 1))
    if depth < 3:
        for _ in range(rng.randrange(3)):
            message.r_child.add().CopyFrom(random_message(all_types, rng, depth + 1))
    return message


def read_with_library(peer, paths):
    out = subprocess.run([peer, "read"] + paths, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def main():
    peer, build_dir, protoc = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.path.insert(0, build_dir)
    import all_types_pb2 as all_types  # generated at build time

    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        # 1. library -> Google, and the library reading its own bytes
        subprocess.run([peer, "write", work, str(RANDOM_CASES), "20261212"], check=True)
        ours = [os.path.join(work, "case_%d.bin" % i) for i in range(RANDOM_CASES)]
        read_back = read_with_library(peer, ours)
        for i, path in enumerate(ours):
            with open(path, "rb") as f:
                data = f.read()
            with open(os.path.join(work, "case_%d.json" % i)) as f:
                expected = json.load(f)
            message = all_types.AllTypes()
            message.ParseFromString(data)
            got = to_json(message)
            checked += 2
            if got != expected:
                failures += 1
                print("library -> google, case %d differs:\n  put in %s\n  google %s" % (i, expected, got))
            if read_back[i] != expected:
                failures += 1
                print("library round trip, case %d differs" % i)

        # 2. Google -> library
        rng = random.Random(1212)
        messages = [random_message(all_types, rng) for _ in range(RANDOM_CASES)]
        theirs = []
        for i, message in enumerate(messages):
            theirs.append(os.path.join(work, "google_%d.bin" % i))
            with open(theirs[-1], "wb") as f:
                f.write(message.SerializeToString())
        for i, read in enumerate(read_with_library(peer, theirs)):
            checked += 1
            if read != to_json(messages[i]):
                failures += 1
                print("google -> library, case %d differs:\n  google  %s\n  library %s" % (i, to_json(messages[i]), read))

        # 3. protoc --decode_raw of a fixed sample.
        with open(os.path.join(work, "fixed_mixed.bin"), "rb") as f:
            raw = subprocess.run([protoc, "--decode_raw"], input=f.read(), check=True,
                                 capture_output=True).stdout.decode()
        expected_raw = ("2: 0x3ff8000000000000\n4: 150\n8: 5\n10: 0x00000007\n15: \"abc\"\n"
                        "16 {\n  3: 1\n  7: 1099511627776\n}\n26: \"\\001\\254\\002\"\n")
        checked += 1
        if raw != expected_raw:
            failures += 1
            print("protoc --decode_raw differs:\n%s\nexpected:\n%s" % (raw, expected_raw))

        # 4. Documented differences from Google's encoder.
        def sample(name):
            with open(os.path.join(work, name), "rb") as f:
                return f.read()
        ours = sample("fixed_int32_minus_one.bin")
        google = all_types.AllTypes(f_int32=-1).SerializeToString()
        checks = [
            (ours == bytes.fromhex("20ffffffff0f"), "int32 -1 is 5 bytes: %s" % ours.hex()),
            (google == bytes.fromhex("20ffffffffffffffffff01"), "google writes 10 bytes: %s" % google.hex()),
            (all_types.AllTypes.FromString(ours).f_int32 == -1, "google reads our 5 bytes as -1"),
        ]
        ours = sample("fixed_single_list.bin")
        google = all_types.AllTypes(r_int32=[7]).SerializeToString()
        checks += [
            (ours == bytes.fromhex("c00107"), "one-element list unpacked: %s" % ours.hex()),
            (google == bytes.fromhex("c2010107"), "google packs it: %s" % google.hex()),
            (list(all_types.AllTypes.FromString(ours).r_int32) == [7], "google reads it"),
        ]
        for ok, what in checks:
            checked += 1
            if not ok:
                failures += 1
                print("difference check failed: " + what)

        # 5. Field number 0 alone, after a valid field and padded; valid inputs.
        for hexed in ["0001", "0200", "0501020304", "08010000", "808080800001",
                      "0801", "0a0208010801"]:
            data = bytes.fromhex(hexed)
            path = os.path.join(work, "zero_%s.bin" % hexed)
            with open(path, "wb") as f:
                f.write(data)
            protoc_ok = subprocess.run([protoc, "--decode_raw"], input=data,
                                       capture_output=True).returncode == 0
            library_ok = subprocess.run([peer, "read", path], capture_output=True).returncode == 0
            checked += 1
            if protoc_ok != library_ok:
                failures += 1
                print("input %s: protoc %s, library %s" % (
                    hexed, "accepts" if protoc_ok else "refuses",
                    "accepts" if library_ok else "refuses"))

    print("%d passed, %d failed" % (checked - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
