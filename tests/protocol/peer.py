#!/usr/bin/python3
"""The independent side of the message cross-language tests.

  peer.py build   prints "<case> <hex>" lines: messages built with
                  python3-protobuf from the same .proto files
  peer.py canon   reads JSON lines and prints each parsed and dumped again
                  with sorted keys, compact separators and ASCII escaping

QW_PB_PY_DIR names the folder of the protoc-generated Python modules.
"""

import json
import os
import sys

sys.path.insert(0, os.environ["QW_PB_PY_DIR"])

import component_pb2  # noqa: E402
import coordinates_pb2  # noqa: E402
import entity_id_pb2  # noqa: E402
import entity_state_pb2  # noqa: E402
import interest_pb2  # noqa: E402
import kinds_pb2  # noqa: E402


def cases():
    out = {}
    out["coordinates"] = coordinates_pb2.Coordinates(x=1.5, y=-2.25)
    out["entity_id"] = entity_id_pb2.EntityId(id=-7)
    out["attributes"] = coordinates_pb2.WorkerAttributeSet(attribute=["a", "\u00e9", ""])

    update = entity_state_pb2.EntityComponentUpdate(fields_to_clear=[3, 1])
    update.entity_state.SetInParent()
    out["entity_component_update"] = update

    out["snapshot"] = component_pb2.OpaqueComponentSnapshot(
        entity_id=5, component_id=54, entity_state=b"\xb2\x03\x00")

    diff = component_pb2.OpaqueComponentUpdate(
        entity_id=-1, component_id=60, entity_component_update=b"\x0a\x01\x03", authority_epoch=3)
    diff.field_diffs[5] = b"\x01"
    diff.field_diffs[7] = b""
    out["update"] = diff

    interest = interest_pb2.ComponentInterest(entity_id=9)
    interest.interest_update[54].is_interested = True
    interest.interest_update[60].SetInParent()
    out["interest"] = interest

    k = kinds_pb2.Kinds()
    k.i32 = -5
    k.i64 = -6000000000
    k.u32 = 4000000000
    k.u64 = 18000000000000000000
    k.flag = True
    k.dbl = 2.5
    k.flt = 1.25
    k.s32 = -7
    k.s64 = -8
    k.f32 = 9
    k.f64 = 10
    k.sf32 = -11
    k.sf64 = -12
    k.text = "h\u00e9llo"
    k.data = b"\x00\xff"
    k.colour = kinds_pb2.Kinds.GREEN
    k.inner.a = 1
    k.inner.s = "x"
    k.numbers.extend([1, -1])
    k.names.extend(["n", ""])
    k.blobs.extend([b"\x01", b""])
    k.inners.add().a = 2
    k.inners.add().children.add().a = 3
    k.colours.extend([kinds_pb2.Kinds.RED, kinds_pb2.Kinds.GREEN])
    k.flags.extend([False, True])
    k.counts[1] = 2
    k.inner_map[3].a = 4
    k.named["k"] = b"v"
    k.colour_map[2] = kinds_pb2.Kinds.RED
    k.second.a = 9
    k.shade = kinds_pb2.DARK
    k.entity.id = -1
    k.deltas.extend([-3, 4])
    k.weights.extend([0.5, -1e300])
    setattr(k, "delete", "gone")
    out["kinds"] = k
    return out


def main():
    if sys.argv[1:] == ["build"]:
        for name, message in cases().items():
            print(name, message.SerializeToString().hex())
    elif sys.argv[1:] == ["canon"]:
        for line in sys.stdin:
            value = json.loads(line)
            print(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
