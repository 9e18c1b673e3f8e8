#!/usr/bin/python3
"""Checks where the code of the upstream send path lies in a release build.

A worker thread that makes, fills, sends and destroys one update after
another runs the functions below for every message. Scattered over the
binary, enough of their lines fell into the same sets of a 32 KiB, 8-way
instruction cache (64 sets of 64-byte lines) to evict each other on every
message: nine lines in each of six sets, where 565e3b4's layout happened to
need at most seven. QW_HOT_PATH groups them in one stretch of the binary;
this check fails when they spread out again: when the stretch that holds
them is more than twice their size, or any set holds more of their lines
than six (the other two ways stay for the host's loop and libc's copies)
or than a stretch of their length must put there. Past 384 lines (six
ways of 64 sets) grouping alone no longer keeps them within six a set; the
check then says so and holds them to the grouped count.

Only GCC from -O2 on groups the functions marked hot, only the GNU linker
and gold keep the group whole, and LTO inlines some of them away; the
build skips the check elsewhere (--skip), and so does the check itself on
a binary whose notes name clang, LLD or mold. Exit code 77 is a skip.

Usage: check_hot_path_layout.py <program or library built with the modules>
       check_hot_path_layout.py --skip <why>
"""
import collections
import subprocess
import sys

LINE_BYTES = 64
SETS = 64
MAX_LINES_PER_SET = 6
# The grouped functions and the padding between them; more than this is
# another function's code inside the stretch.
MAX_SPAN_PER_LINE = 2
SKIP = 77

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


def unpromised_toolchain(binary: str) -> str:
    """Why the binary's own notes rule the layout out, or ""."""
    out = subprocess.run(["readelf", "-p", ".comment", binary],
                         capture_output=True, text=True).stdout
    for mark, why in (("clang", "compiled by clang"), ("LLD", "linked by LLD"),
                      ("mold", "linked by mold")):
        if mark in out:
            return why
    return ""


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--skip":
        print(f"skipped: the send path's layout is not promised here ({sys.argv[2]})")
        return SKIP
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    why = unpromised_toolchain(sys.argv[1])
    if why:
        print(f"skipped: the send path's layout is not promised here ({why})")
        return SKIP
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
    span = max(lines) - min(lines) + 1
    print(f"send path: {len(lines)} lines ({total} bytes) over {span * LINE_BYTES} bytes; "
          f"at most {max(per_set.values())} lines in one set")
    failed = False
    if span > MAX_SPAN_PER_LINE * len(lines):
        print(f"spread over {span} lines, more than {MAX_SPAN_PER_LINE} times their "
              f"{len(lines)}: is every function above marked QW_HOT_PATH?")
        failed = True
    # A stretch of n lines puts ceil(n / 64) of them in some set: past six
    # ways that many are the grouped path's own count, not a spread.
    grouped = -(-len(lines) // SETS)
    bound = max(MAX_LINES_PER_SET, grouped)
    if grouped > MAX_LINES_PER_SET:
        print(f"the path has grown past {MAX_LINES_PER_SET * SETS} lines: even grouped, "
              f"{grouped} of them share a set, more than the {MAX_LINES_PER_SET} ways kept "
              "for it; only a shorter path fits again")
    crowded = sorted(s for s, n in per_set.items() if n > bound)
    if crowded:
        for s in crowded:
            names = sorted({name for line, name in lines.items() if line % SETS == s})
            print(f"set {s}: {per_set[s]} lines, of {', '.join(names)}")
        print(f"more than {bound} lines of the send path in one set: "
              "is every function above marked QW_HOT_PATH?")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
