#!/usr/bin/python3
"""Checks the dynamic symbol table of the shared library.

Every defined dynamic symbol must be a C API name (Worker_, Schema_,
Ngrpc_), and every name listed in the expected-lists directory must be
exported. Sanitizer and ELF housekeeping symbols are allowed."""
import pathlib
import re
import subprocess
import sys

ALLOWED_PREFIXES = ("Worker_", "Schema_", "Ngrpc_")
HOUSEKEEPING = re.compile(r"^(_init|_fini|__bss_start|_edata|_end|__odr_asan.*|__asan.*|__ubsan.*|__sancov.*)$")


def main() -> int:
    library, lists = sys.argv[1], pathlib.Path(sys.argv[2])
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            exported.add(parts[2].split("@")[0])
    failures = 0
    for name in sorted(exported):
        if name.startswith(ALLOWED_PREFIXES) or HOUSEKEEPING.match(name):
            continue
        print(f"leaked symbol: {name}")
        failures += 1
    for listing in sorted(lists.glob("*.txt")):
        for raw in listing.read_text().splitlines():
            name = raw.strip()
            if not name or name.startswith("#"):
                continue
            if name not in exported:
                print(f"missing export ({listing.name}): {name}")
                failures += 1
    api = sorted(n for n in exported if n.startswith(ALLOWED_PREFIXES))
    print(f"{len(api)} API symbols exported, {failures} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
