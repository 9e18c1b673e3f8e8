#!/usr/bin/python3
"""Independent writer and splitter of binary snapshot files, for the tests.

  snapshot_tool.py split FILE OUT_DIR   decompressed records of FILE (read
      with gzip -dc beforehand) into OUT_DIR/record_N.bin, one per record;
      prints the record count.
  snapshot_tool.py make OUT_DIR         gzip files of every shape the reader
      must handle, made with Python's gzip and zlib (wbits 31); each
      NAME.gz has NAME.expect beside it: the entity ids that reading yields,
      then the final state code.
"""
import gzip
import io
import pathlib
import sys
import zlib


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def split(data):
    records, i = [], 0
    while i < len(data):
        n, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        records.append(data[i:i + n])
        i += n
    return records


def record(message):
    return varint(len(message)) + message


def entity(entity_id, value=7):
    # Components 50, 54 and 55, each {1: value}.
    state = b"".join(varint(c << 3 | 2) + b"\x02\x08" + bytes([value]) for c in (50, 54, 55))
    body = b"\x08" + varint(entity_id) + b"\x1a" + varint(len(state)) + state
    return record(b"\x12" + varint(len(body)) + body)


HEADER = b"\x00"
END = b"\x02\x08\x01"


def snapshot(ids):
    return HEADER + b"".join(entity(i) for i in ids) + END


def gzip_named(content):
    buf = io.BytesIO()
    with gzip.GzipFile(filename="snapshot.bin", mode="wb", fileobj=buf, mtime=1234567890) as f:
        f.write(content)
    return buf.getvalue()


def zlib_flushed(content):
    # Full flushes write empty stored blocks mid-stream: inflate yields no
    # output for them although the data goes on.
    z = zlib.compressobj(9, zlib.DEFLATED, 31, 9, zlib.Z_FILTERED)
    out = b""
    for i in range(0, len(content), 7):
        out += z.compress(content[i:i + 7]) + z.flush(zlib.Z_FULL_FLUSH)
    return out + z.flush()


def make(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    many = snapshot(range(1, 301))
    cases = {
        "named_with_timestamp": (gzip_named(snapshot([1, 2])), "1 2 3"),
        "two_members": (gzip.compress(snapshot([1])) + gzip.compress(snapshot([2])), "1 3"),
        "trailing_garbage": (gzip.compress(snapshot([1, 2])) + b"\x00garbage\xff", "1 2 3"),
        "empty_blocks_mid_stream": (zlib_flushed(snapshot([1, 2, 3])), "1 2 3 3"),
        "many_entities_level_1": (gzip.compress(many, 1), " ".join(map(str, range(1, 301))) + " 3"),
        "truncated_in_data": (gzip.compress(many)[:600], None),
        "truncated_in_trailer": (gzip.compress(snapshot([1]))[:-4], "1"),
        "redundant_prefix_bytes": (gzip.compress(b"\x80\x80\x00" + entity(4) + END), "4 3"),
        "prefix_beyond_data": (gzip.compress(HEADER + b"\xff\x01" + b"\x12"), "1"),
        "prefix_never_ends": (gzip.compress(HEADER + b"\xff" * 12), "1"),
        "empty_member": (gzip.compress(b""), "1"),
        "zlib_wrapper_not_gzip": (zlib.compress(snapshot([1])), "1"),
    }
    for name, (data, expect) in cases.items():
        (out / (name + ".gz")).write_bytes(data)
        if expect is None:
            # Where the cut falls decides how many entities come first.
            expect = "prefix 1"
        (out / (name + ".expect")).write_text(expect + "\n")
    print(len(cases))


def main():
    if sys.argv[1] == "split":
        records = split(pathlib.Path(sys.argv[2]).read_bytes())
        out = pathlib.Path(sys.argv[3])
        for n, r in enumerate(records):
            (out / ("record_%d.bin" % n)).write_bytes(r)
        print(len(records))
    elif sys.argv[1] == "make":
        make(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
