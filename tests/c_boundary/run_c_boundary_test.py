#!/usr/bin/python3
"""Runs the C boundary test after checking that it covers every export.

The exports come from the built library's dynamic symbol table; the covered
names from the program's --list. An export without a case fails."""
import subprocess
import sys

PREFIXES = ("Worker_", "Schema_", "Ngrpc_")


def exported(library: str) -> set:
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] in ("T", "W"):
            name = parts[2].split("@")[0]
            if name.startswith(PREFIXES):
                names.add(name)
    return names


def main() -> int:
    library, program, bundle, work_dir = sys.argv[1:5]
    exports = exported(library)
    listed = subprocess.run([program, "--list"], check=True, capture_output=True,
                            text=True).stdout.split()
    covered = set(listed)
    missing = sorted(exports - covered)
    unknown = sorted(covered - exports)
    for name in missing:
        print(f"export without a case: {name}")
    for name in unknown:
        print(f"case names a function the library does not export: {name}")
    print(f"{len(exports)} exports, {len(exports & covered)} covered")
    if missing or unknown:
        return 1
    return subprocess.run([program, bundle, work_dir] + sys.argv[5:]).returncode


if __name__ == "__main__":
    sys.exit(main())
