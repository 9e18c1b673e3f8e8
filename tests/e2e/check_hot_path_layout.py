#!/usr/bin/python3
"""Checks where the code of the upstream send path lies in a release build.

A worker thread that makes, fills, sends and destroys one update after
another runs the functions below for every message. Scattered over the
binary, enough of their lines fell into the same sets of a 32 KiB, 8-way
instruction cache (64 sets of 64-byte lines) to evict each other on every
message: nine lines in each of six sets, where 565e3b4's layout happened to
need at most seven. QW_HOT_PATH groups them in one stretch of the binary;
this check fails when they spread out again or grow past six lines in any
set (the other two ways stay for the host's loop and libc's copies).

Usage: check_hot_path_layout.py <program or library built with the modules>
"""
import collections
import subprocess
import sys

LINE_BYTES = 64
SETS = 64
MAX_LINES_PER_SET = 6

# Demangled names up to the parameter list; every one must be present.
HOT_PATH = [
    "Worker_Connection_SendComponentUpdate",
    "quendalith::SendComponentUpdate",
    "Schema_CreateComponentUpdate",
    "Schema_GetComponentUpdateFields",
    "Schema_AddBytes",
    "Schema_DestroyComponentUpdate",
    "worker::c::Schema_ComponentUpdateGetError",
    "quendalith::CreateComponentUpdate",
    "quendalith::DestroyComponentUpdate",
    "quendalith::ClearedFieldCount",
    "quendalith::PlanComponentUpdate",
    "quendalith::WriteComponentUpdate",
    "quendalith::message_pipeline::GlobalData::LookupComponentVtable",
    "quendalith::CallbackScope::AnyOnThread",
    "quendalith::logging::Logger::IsEnabled",
    "Pbio_Create2",
    "Pbio_Destroy",
    "Pbio_GetRootObject",
    "Pbio_AddBytes",
    "Pbio_AllocateObject",
    "pbio::Append",
    "pbio::FindField",
    "pbio::NewObject",
    "pbio::ObjectLength",
    "pbio::NestsTooDeep",
    "pbio::(anonymous namespace)::MeasureObject",
    "pbio::(anonymous namespace)::MeasureRecord",
    "pbio::WriteObject",
    "pbio::RawWriteField",
    "pbio::SlabAllocator::AllocateFromNewSlab",
    "pbio::SlabAllocator::TakeFirstSlab",
    "pbio::SlabAllocator::Owns",
    "pbio::SlabAllocator::FreeAll",
    "quendalith::(anonymous namespace)::DefaultAllocate",
    "quendalith::(anonymous namespace)::DefaultDelete",
    "quendalith::Allocator::Allocate",
    "quendalith::Allocator::Deallocate",
    "quendalith::Allocator::Malloc",
    "quendalith::Allocator::Free",
    "quendalith::Allocator::AllocateStateful",
    "quendalith::Allocator::DeallocateStateful",
    "quendalith::thread_caching_pool::Allocate",
    "quendalith::thread_caching_pool::Deallocate",
    "quendalith::thread_caching_pool::AddRoot",
    "quendalith::thread_caching_pool::RemoveRoot",
]


def base_name(demangled: str) -> str:
    """The name without its parameter list ("(anonymous namespace)" kept)."""
    depth = 0
    i = 0
    while i < len(demangled):
        if demangled.startswith("(anonymous namespace)", i):
            i += len("(anonymous namespace)")
            continue
        if demangled[i] == "<":
            depth += 1
        elif demangled[i] == ">":
            depth -= 1
        elif demangled[i] == "(" and depth == 0:
            return demangled[:i]
        i += 1
    return demangled


def hot_path_functions(binary: str) -> dict:
    out = subprocess.run(["nm", "-S", "-C", "--defined-only", binary],
                         check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) < 4 or parts[2] not in "tTwW":
            continue
        # The split-off cold parts run only on errors.
        if ".cold" in parts[3]:
            continue
        name = base_name(parts[3])
        if name in HOT_PATH:
            found.setdefault(name, []).append((int(parts[0], 16), int(parts[1], 16)))
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = hot_path_functions(sys.argv[1])
    missing = [name for name in HOT_PATH if name not in found]
    if missing:
        print("not found (renamed, inlined or stripped?): " + ", ".join(missing))
        return 1
    lines = {}
    for name, symbols in found.items():
        for start, size in symbols:
            for line in range(start // LINE_BYTES, (start + size - 1) // LINE_BYTES + 1):
                lines.setdefault(line, name)
    per_set = collections.Counter(line % SETS for line in lines)
    total = len(lines) * LINE_BYTES
    starts = [start for symbols in found.values() for start, _ in symbols]
    ends = [start + size for symbols in found.values() for start, size in symbols]
    print(f"send path: {len(lines)} lines ({total} bytes) over {max(ends) - min(starts)} bytes; "
          f"at most {max(per_set.values())} lines in one set")
    crowded = sorted(s for s, n in per_set.items() if n > MAX_LINES_PER_SET)
    if crowded:
        for s in crowded:
            names = sorted({name for line, name in lines.items() if line % SETS == s})
            print(f"set {s}: {per_set[s]} lines, of {', '.join(names)}")
        print(f"more than {MAX_LINES_PER_SET} lines of the send path in one set: "
              "is every function above marked QW_HOT_PATH?")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
