#!/usr/bin/python3
"""The layering check against a small tree with planted faults.

Configures a tree of three modules (base <- mid <- top) with the project's
own cmake/QuendalithModule.cmake, then runs tools/check_layers.py on the
build folder and compares what it reports with the plants, one line each:
a library file that includes a header under tests/ and one under bench/,
an INTERFACE link and a link made after qw_write_layers(), and includes
that resolve to no file. The clean files of the tree (a system header, a
header of a linked module, a test file using tests/) must pass unreported.

Usage: check_layers_test.py CMAKE CXX_COMPILER
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)

TREE = {
    "CMakeLists.txt": f"""cmake_minimum_required(VERSION 3.25)
project(planted CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(QW_BUILD_TESTS OFF)
set(QW_SANITIZE "")
include({ROOT}/cmake/QuendalithModule.cmake)
foreach(module base mid top)
  add_subdirectory(${{module}})
endforeach()
# Plant: an INTERFACE link of a module to one above it.
target_link_libraries(qw_base INTERFACE qw_top)
qw_write_layers()
# Plant: a link made after the layers were asked for.
target_link_libraries(qw_mid PRIVATE qw_top)
""",
    "docs/architecture.md": "# Planted\n\n## Layers\n\n```\ntop ─> mid ─> base\n```\n",
    "base/CMakeLists.txt": "qw_module(base)\n",
    "base/base.h": "#pragma once\n#include <vector>\ninline int Base() { return 1; }\n",
    "base/base.cc": '#include "base/base.h"\n',
    "mid/CMakeLists.txt": "qw_module(mid DEPS qw_base)\n",
    "mid/mid.h": '#pragma once\n#include "base/base.h"\n',
    # Plants: headers only tests and benchmarks may use, in library code.
    "mid/mid.cc": ('#include "mid/mid.h"\n\n#include <string>\n\n'
                   '#include "tests/support/pipe_io.h"\n#include "bench/worker_connect.h"\n'),
    # Plants: includes that resolve to no file.
    "mid/lost.cc": ('#include "mid/mid.h"\n#include "mid/gone.h"\n#include "nowhere_at_all.h"\n'
                    '#include <base/absent.h>\n#include <some_platform_header.h>\n'),
    "top/CMakeLists.txt": "qw_module(top DEPS qw_mid)\n",
    "top/top.cc": '#include "mid/mid.h"\n#include "base/base.h"\n',
    "top/top_test.cc": '#include "top/top.h"\n#include "tests/support/pipe_io.h"\n',
    "top/top.h": "#pragma once\n",
    "tests/support/pipe_io.h": "#pragma once\n",
    "bench/worker_connect.h": "#pragma once\n",
}

EXPECTED = [
    "base: qw_base links qw_top, which is added after it (CMakeLists.txt lists lower layers first)",
    "mid: qw_mid links qw_top, which is added after it (CMakeLists.txt lists lower layers first)",
    "base/CMakeLists.txt: qw_base links qw_top, which the layer diagram in docs/architecture.md "
    "does not put below it",
    "mid/CMakeLists.txt: qw_mid links qw_top, which the layer diagram in docs/architecture.md "
    "does not put below it",
    'mid/mid.cc:5: includes "tests/support/pipe_io.h", a test-only helper (testing/, tests/, '
    "bench/, fuzz/), into library code of qw_mid",
    'mid/mid.cc:6: includes "bench/worker_connect.h", a test-only helper (testing/, tests/, '
    "bench/, fuzz/), into library code of qw_mid",
    'mid/lost.cc:2: includes "mid/gone.h", which resolves to no file',
    'mid/lost.cc:3: includes "nowhere_at_all.h", which resolves to no file',
    'mid/lost.cc:4: includes "base/absent.h", which resolves to no file',
]


def main() -> int:
    cmake, compiler = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="layers_plant_") as work:
        source = os.path.join(work, "src")
        build = os.path.join(work, "build")
        for path, text in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(source, path)), exist_ok=True)
            with open(os.path.join(source, path), "w") as f:
                f.write(text)
        configure = subprocess.run(
            [cmake, "-S", source, "-B", build, f"-DCMAKE_CXX_COMPILER={compiler}"],
            capture_output=True, text=True)
        if configure.returncode != 0:
            print(configure.stdout + configure.stderr)
            print("FAILED: the planted tree does not configure")
            return 1
        check = subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), build],
                               capture_output=True, text=True)
    lines = check.stdout.splitlines()
    reported = [l for l in lines if not l.startswith("check_layers:")]
    failures = 0
    if check.returncode != 1:
        print(f"FAILED: the check exited {check.returncode}, expected 1\n{check.stderr}")
        failures += 1
    for line in EXPECTED:
        if line not in reported:
            print(f"FAILED: plant not reported: {line}")
            failures += 1
    for line in reported:
        if line not in EXPECTED:
            print(f"FAILED: reported beyond the plants: {line}")
            failures += 1
    summary = f"check_layers: {len(EXPECTED)} include(s) or link(s) across a layer"
    if summary not in lines:
        print(f"FAILED: no summary line {summary!r} in:\n{check.stdout}")
        failures += 1
    print(f"{len(EXPECTED)} plants, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
