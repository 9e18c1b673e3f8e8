#!/usr/bin/python3
"""Checks the dynamic symbol table of the shared library.

Every defined dynamic symbol must be a C API name (Worker_, Schema_,
Ngrpc_), and every name listed in the expected-lists directory must be
exported. Sanitizer and ELF housekeeping symbols are allowed.

With --boundary-files <library> <build dir> <public header dir>: every
exported function must be defined in the C-boundary file of the public
header that declares it (<folder>/<header>_c_api.cc for <header>.h); no
other object file of the library's modules may define one, and a boundary
file must serve a public header that exists.

With --no-test-hooks <library>: no symbol of the library, local ones
included (when it is not stripped), is a test hook (a name with
"ForTesting"): tests get their hooks at build time, from testing/ folders,
and the shipped library neither carries nor pays for them."""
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


BOUNDARY_OBJECT = re.compile(r"([^/]+)_c_api\.cc\.o$")
# "QUENDALITH_API <return type> <name>(": one exported declaration.
DECLARATION = re.compile(r"\bQUENDALITH_API\b[^;(]*?\b((?:Worker|Schema|Ngrpc)_\w+)\s*\(")


def declaring_headers(header_dir: pathlib.Path) -> dict:
    """Each exported name with the public header (stem) that declares it."""
    declared = {}
    for header in sorted(header_dir.glob("*.h")):
        for name in DECLARATION.findall(header.read_text()):
            declared[name] = header.stem
    return declared


def check_boundary_files(library: str, build_dir: pathlib.Path, header_dir: pathlib.Path) -> int:
    api = {n for n in exported_names(library) if n.startswith(ALLOWED_PREFIXES)}
    declared = declaring_headers(header_dir)
    # The module archives are rebuilt from the current sources, so no
    # stale object of a moved file is seen.
    archives = sorted(build_dir.glob("**/libqw_*.a"))
    failures = 0
    defined_in_boundary = set()
    for archive in archives:
        out = subprocess.run(["nm", "--defined-only", "-A", str(archive)],
                             check=True, capture_output=True, text=True).stdout
        members = set()
        for line in out.splitlines():
            # "<archive>:<member>:<address> <type> <name>"
            parts = line.split()
            member = parts[0].split(":")[-2] if parts and parts[0].count(":") >= 2 else None
            boundary = BOUNDARY_OBJECT.search(member) if member else None
            if boundary and member not in members:
                members.add(member)
                if not (header_dir / f"{boundary.group(1)}.h").is_file():
                    print(f"C-boundary file serves no public header: {archive.name}({member}) "
                          f"(no {boundary.group(1)}.h)")
                    failures += 1
            if len(parts) != 3 or parts[1] not in ("T", "W") or parts[2] not in api:
                continue
            if not boundary:
                print(f"exported outside the C boundary: {parts[2]} in {archive.name}({member})")
                failures += 1
            elif declared.get(parts[2]) != boundary.group(1):
                where = f"{declared[parts[2]]}.h" if parts[2] in declared else "no public header"
                print(f"exported from the C-boundary file of {boundary.group(1)}.h, "
                      f"but declared in {where}: {parts[2]} in {archive.name}({member})")
                failures += 1
            else:
                defined_in_boundary.add(parts[2])
    for name in sorted(api - defined_in_boundary):
        print(f"exported function not found in its header's C-boundary file: {name}")
        failures += 1
    print(f"{len(archives)} module archives, {len(api)} exports, {failures} problems")
    return 1 if failures else 0


TEST_HOOK = re.compile(r"ForTesting")


def check_no_test_hooks(library: str) -> int:
    names = set()
    for table in (["nm", "-C", "--defined-only"], ["nm", "-C", "-D", "--defined-only"]):
        run = subprocess.run(table + [library], capture_output=True, text=True)
        # A stripped library has no symbol table but its dynamic one.
        if run.returncode != 0 and "no symbols" not in run.stderr:
            print(f"{' '.join(table)} failed: {run.stderr.strip()}")
            return 1
        for line in run.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3:
                names.add(parts[2])
    hooks = sorted(n for n in names if TEST_HOOK.search(n))
    for name in hooks:
        print(f"test hook in the shipped library: {name}")
    print(f"{len(names)} symbols read, {len(hooks)} test hooks")
    return 1 if hooks else 0


def main() -> int:
    if sys.argv[1] == "--no-test-hooks":
        return check_no_test_hooks(sys.argv[2])
    if sys.argv[1] == "--boundary-files":
        return check_boundary_files(sys.argv[2], pathlib.Path(sys.argv[3]),
                                    pathlib.Path(sys.argv[4]))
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
