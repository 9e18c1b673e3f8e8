#!/usr/bin/python3
"""Checks the dynamic symbol table of the shared library.

Every defined dynamic symbol must be a C API name (Worker_, Schema_,
Ngrpc_), and every name listed in the expected-lists directory must be
exported. Sanitizer and ELF housekeeping symbols are allowed.

With --boundary-files <library> <build dir>: every exported function must be
defined in a C-boundary file (<folder>/<header>_c_api.cc); no other object
file of the library's modules may define one."""
import pathlib
import re
import subprocess
import sys

ALLOWED_PREFIXES = ("Worker_", "Schema_", "Ngrpc_")
HOUSEKEEPING = re.compile(r"^(_init|_fini|__bss_start|_edata|_end|__odr_asan.*|__asan.*|__ubsan.*|__sancov.*)$")


def exported_names(library: str) -> set:
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            exported.add(parts[2].split("@")[0])
    return exported


BOUNDARY_OBJECT = re.compile(r"_c_api\.cc\.o$")


def check_boundary_files(library: str, build_dir: pathlib.Path) -> int:
    api = {n for n in exported_names(library) if n.startswith(ALLOWED_PREFIXES)}
    # The module archives are rebuilt from the current sources, so no
    # stale object of a moved file is seen.
    archives = sorted(build_dir.glob("**/libqw_*.a"))
    failures = 0
    defined_in_boundary = set()
    for archive in archives:
        out = subprocess.run(["nm", "--defined-only", "-A", str(archive)],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            # "<archive>:<member>:<address> <type> <name>"
            parts = line.split()
            if len(parts) != 3 or parts[1] not in ("T", "W") or parts[2] not in api:
                continue
            member = parts[0].split(":")[-2]
            if BOUNDARY_OBJECT.search(member):
                defined_in_boundary.add(parts[2])
            else:
                print(f"exported outside the C boundary: {parts[2]} in {archive.name}({member})")
                failures += 1
    for name in sorted(api - defined_in_boundary):
        print(f"exported function not found in a C-boundary file: {name}")
        failures += 1
    print(f"{len(archives)} module archives, {len(api)} exports, {failures} problems")
    return 1 if failures else 0


def main() -> int:
    if sys.argv[1] == "--boundary-files":
        return check_boundary_files(sys.argv[2], pathlib.Path(sys.argv[3]))
    library, lists = sys.argv[1], pathlib.Path(sys.argv[2])
    exported = exported_names(library)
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
