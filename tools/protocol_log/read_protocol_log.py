#!/usr/bin/python3
"""Prints the entries of a protocol log file, one record after another.

A file is records back to back: an 8-byte big-endian length N, then N bytes
of one quendalith.replay.BinaryProtocolLogEntry. Each entry is decoded by
protoc, against the schema when --proto_path names the directory of
binary_protocol_log.proto, else with --decode_raw.

Exit status 1 when the file ends inside a record or protoc refuses an entry.
"""
import argparse
import subprocess
import sys

LENGTH_BYTES = 8


def split_records(data):
    """Yields (offset, entry bytes); raises ValueError on a truncated record."""
    offset = 0
    while offset < len(data):
        if len(data) - offset < LENGTH_BYTES:
            raise ValueError(f"truncated length at offset {offset}")
        length = int.from_bytes(data[offset:offset + LENGTH_BYTES], "big")
        start = offset + LENGTH_BYTES
        if length > len(data) - start:
            raise ValueError(f"record at offset {offset} claims {length} bytes, "
                             f"{len(data) - start} remain")
        yield offset, data[start:start + length]
        offset = start + length


def decode(entry, proto_path):
    if proto_path:
        command = ["protoc", "-I", proto_path,
                   "--decode=quendalith.replay.BinaryProtocolLogEntry",
                   "binary_protocol_log.proto"]
    else:
        command = ["protoc", "--decode_raw"]
    done = subprocess.run(command, input=entry, capture_output=True, check=False)
    if done.returncode != 0:
        raise ValueError(done.stderr.decode(errors="replace").strip())
    return done.stdout.decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--proto_path", default="")
    args = parser.parse_args()
    with open(args.file, "rb") as handle:
        data = handle.read()
    try:
        for index, (offset, entry) in enumerate(split_records(data)):
            print(f"record {index}: {len(entry)} bytes")
            sys.stdout.write(decode(entry, args.proto_path))
    except ValueError as error:
        print(f"error: {error}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
