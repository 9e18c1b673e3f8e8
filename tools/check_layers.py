#!/usr/bin/env python3
"""Refuses an include that crosses a layer.

Reads <build>/layers.json (the modules in the order CMake added them, with
what each links, and the module test programs),
<build>/compile_commands.json and the layer diagram in
docs/architecture.md. Fails when:
  - a module links a module added after it (the order in CMakeLists.txt is
    the layering, bottom first), or
  - a module links a module the diagram does not put below it (through its
    arrows), or an arrow of the diagram is a link the module does not have,
    or a module is missing from the diagram, or
  - a library file of a module (source or header; tests and testing/
    aside) includes a header of a module its own module does not link,
    directly or through the modules it links. A header is held to the
    module that owns it, whichever target compiles it, and every header of
    a module folder is read even if nothing compiles it. Generated headers
    under the build folder belong to the module of the same folder, or
  - a test file (*_test.cc, or a header under a testing/ folder) includes
    a header of a module its test program does not link (the module and
    its TEST_DEPS). The public C headers and tests/ belong to no module:
    any target may include them, and what they include in turn is held to
    the including target's rule, or
  - a library file reaches a test-only header: one under a testing/
    folder, or under tests/, bench/ or fuzz/ (test-only helpers stay out of
    the shared library), or
  - a file includes a header that resolves to no file: a quoted include
    found neither beside it, nor on its target's include path, nor among the
    compiler's own folders, or an include naming a folder of the source
    tree (e.g. "schema/x.h", <tests/x.h>) that is not there (an
    angle-bracket include of anything else is taken for a system header the
    platform may lack), or
  - a file of a module (its tests and testing/ aside) reaches a header its
    module confines to a few of its files, directly or through other
    headers, and is not one of those files (qw_confine_includes in the
    module's CMakeLists.txt: e.g. only the transport adapters of the runtime
    may reach the TCP layer).

Quoted includes are found as the compiler finds them (the file's folder,
then the target's -iquote and -I folders), angle-bracket includes through
the -I folders; either is followed when it resolves inside the source or
build tree (the system's headers are not read).

layers.json lists every link a target has when CMake has read the whole
tree (qw_write_layers defers the writing to the end of the top-level
CMakeLists.txt), through LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES
alike; a module named inside a generator expression counts as linked.

Usage: check_layers.py BUILD_DIR
"""

import functools
import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
# One arrow of the diagram: "─>" after any run of "─".
ARROW = re.compile(r"\s*─*>\s*")
# Top-level folders whose files only tests, benchmarks and fuzzers may use.
TEST_ONLY_ROOTS = ("tests", "bench", "fuzz")
# What separates target names inside a generator expression.
NAME_BREAK = re.compile(r"[^A-Za-z0-9_.+-]+")


def linked_names(items, known):
    """The known targets named by link items, inside generator expressions
    (e.g. $<LINK_ONLY:qw_x>) too, each once and in order."""
    found = []
    for item in items:
        for name in NAME_BREAK.split(item):
            if name in known and name not in found:
                found.append(name)
    return found


@functools.lru_cache(maxsize=None)
def compiler_include_dirs(compiler):
    """The compiler's own include folders (C++), or a common fallback."""
    try:
        run = subprocess.run([compiler, "-x", "c++", "-E", "-v", "-"], input="",
                             capture_output=True, text=True, timeout=60)
        lines = run.stderr.splitlines()
        start = lines.index("#include <...> search starts here:")
        end = lines.index("End of search list.")
        dirs = tuple(l.strip() for l in lines[start + 1:end] if l.strip())
        if dirs:
            return dirs
    except (OSError, ValueError, subprocess.SubprocessError):
        pass
    return ("/usr/local/include", "/usr/include")


def closure(start, deps):
    seen = set()
    todo = list(start)
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        todo.extend(deps.get(t, ()))
    return seen


class Layers:
    def __init__(self, build_dir):
        with open(os.path.join(build_dir, "layers.json")) as f:
            layers = json.load(f)
        with open(os.path.join(build_dir, "compile_commands.json")) as f:
            self.commands = json.load(f)
        self.build_dir = os.path.realpath(build_dir)
        self.order = [m["target"] for m in layers["modules"]]
        self.dirs = {m["target"]: m["dir"] for m in layers["modules"]}
        modules = set(self.order)
        self.deps = {m["target"]: [d for d in linked_names(m["deps"], modules)
                                   if d != m["target"]]
                     for m in layers["modules"]}
        self.tests = {t: linked_names(libs, modules)
                      for t, libs in layers["tests"].items()}
        self.confined = layers.get("confined", [])
        self.module_dirs = None  # the -I folders of a module's compile
        self.source_dir = None
        self.errors = []
        # (file:line, included name, owning module) -> targets and a chain
        self.crossings = {}
        # (file:line, included name, module): a library file reaching testing/
        self.test_only = set()
        # (file:line, included name): includes that resolve to no file
        self.unresolved = set()
        self.compiler = None
        # library files already followed (each is judged once, by its module)
        self.judged = set()

    def check_order(self):
        position = {t: i for i, t in enumerate(self.order)}
        for t in self.order:
            for d in self.deps[t]:
                if position[d] >= position[t]:
                    self.errors.append(
                        f"{self.dirs[t]}: {t} links {d}, which is added after it "
                        f"(CMakeLists.txt lists lower layers first)")

    @functools.lru_cache(maxsize=None)
    def module_of(self, path):
        """The module owning a file: the deepest module folder holding it,
        in the source tree or in the build tree."""
        for root in (self.build_dir, self.source_dir):
            rel = os.path.relpath(path, root)
            if rel.startswith(".."):
                continue
            best = None
            for t, d in self.dirs.items():
                if rel.startswith(d + "/") and (best is None or
                                                len(d) > len(self.dirs[best])):
                    best = t
            return best
        return None

    def inside_project(self, path):
        return any(not os.path.relpath(path, root).startswith("..")
                   for root in (self.source_dir, self.build_dir))

    def target_of(self, command):
        out = command.get("output")
        if out is None:
            args = shlex.split(command["command"])
            out = args[args.index("-o") + 1] if "-o" in args else ""
        m = re.search(r"CMakeFiles/([^/]+)\.dir/", out)
        return m.group(1) if m else None

    def include_dirs(self, command):
        """The folders searched for quoted includes (after the file's own)
        and for angle-bracket ones, in the compiler's order."""
        args = command.get("arguments") or shlex.split(command["command"])
        quote, angle = [], []
        i = 0
        while i < len(args):
            a = args[i]
            if a == "-iquote" and i + 1 < len(args):
                quote.append(args[i + 1])
                i += 1
            elif a in ("-I", "-isystem") and i + 1 < len(args):
                angle.append(args[i + 1])
                i += 1
            elif a.startswith("-iquote") and len(a) > len("-iquote"):
                quote.append(a[len("-iquote"):])
            elif a.startswith("-isystem") and len(a) > len("-isystem"):
                angle.append(a[len("-isystem"):])
            elif a.startswith("-I") and len(a) > 2:
                angle.append(a[2:])
            i += 1
        where = command["directory"]
        angle = tuple(os.path.join(where, d) for d in angle)
        return tuple(os.path.join(where, d) for d in quote) + angle, angle

    @functools.lru_cache(maxsize=None)
    def includes(self, path):
        """The includes of a file: (line number, name, quoted) triples."""
        try:
            with open(path, errors="replace") as f:
                lines = f.readlines()
        except OSError:
            return ()
        found = []
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if m:
                quoted = m.group(1) is not None
                found.append((number, m.group(1) if quoted else m.group(2), quoted))
        return tuple(found)

    def resolve(self, name, quoted, including, dirs):
        """The project file an include names, or None (not found, or a
        system header)."""
        quote, angle = dirs
        search = ((os.path.dirname(including),) + quote) if quoted else angle
        found = self.resolve_in(name, search)
        if found is None and self.names_project_folder(name):
            # Not there where the compiler looks: it is in neither tree.
            self.unresolved_include(including, name)
        elif found is None and quoted and self.resolve_in(
                name, compiler_include_dirs(self.compiler or "c++")) is None:
            self.unresolved_include(including, name)
        return found if found is not None and self.inside_project(found) else None

    def names_project_folder(self, name):
        first = name.split("/", 1)[0]
        if "/" not in name or first in (".", ".."):
            return False
        return any(os.path.isdir(os.path.join(root, first))
                   for root in (self.source_dir, self.build_dir) if root is not None)

    def unresolved_include(self, including, name):
        for number, included, _ in self.includes(including):
            if included == name:
                self.unresolved.add((f"{self.show(including)}:{number}", name))

    @functools.lru_cache(maxsize=None)
    def resolve_in(self, name, search):
        for d in search:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return os.path.realpath(p)
        return None

    def is_test_file(self, path):
        rel = self.show(path)
        return rel.endswith("_test.cc") or "testing" in rel.split("/")[:-1]

    def is_test_only(self, path):
        """A header only tests may use: under a testing/ folder, or under
        one of the tests/, bench/ and fuzz/ folders of either tree."""
        rel = self.show(path)
        return self.is_test_file(path) or rel.split("/", 1)[0] in TEST_ONLY_ROOTS

    def check(self):
        self.check_order()
        for c in self.commands:
            target = self.target_of(c)
            if target in self.deps:
                allowed = closure([target], self.deps)
            elif target in self.tests:
                allowed = closure(self.tests[target], self.deps)
            else:
                continue
            if self.source_dir is None:
                self.find_source_dir(c)
            if self.compiler is None:
                args = c.get("arguments") or shlex.split(c["command"])
                self.compiler = args[0] if args else None
            if self.module_dirs is None:
                self.module_dirs = self.include_dirs(c)
            start = os.path.realpath(os.path.join(c["directory"], c["file"]))
            self.walk(start, self.include_dirs(c), target, allowed)
        self.check_diagram()
        if self.source_dir is not None:
            self.walk_headers()
        self.check_confined()
        for (where, name, owner), found in sorted(self.crossings.items()):
            via = f" (reached from {' -> '.join(found['via'])})" if found["via"] else ""
            self.errors.append(
                f"{where}: includes \"{name}\" of {owner}, not linked by "
                f"{', '.join(sorted(found['targets']))}{via}")
        for where, name, module in sorted(self.test_only):
            self.errors.append(
                f"{where}: includes \"{name}\", a test-only helper (testing/, tests/, "
                f"bench/, fuzz/), into library code of {module}")
        for where, name in sorted(self.unresolved):
            self.errors.append(
                f"{where}: includes \"{name}\", which resolves to no file")
        return self.errors

    def walk_headers(self):
        """Every header of a module folder, compiled by some target or not,
        is held to its module (one under testing/ to the module's test
        programs)."""
        for t, d in self.dirs.items():
            folder = os.path.join(self.source_dir, d)
            test_allowed = set()
            for program, libs in self.tests.items():
                if libs and libs[0] == t:
                    test_allowed |= closure(libs, self.deps)
            for root, subdirs, files in os.walk(folder):
                subdirs[:] = sorted(s for s in subdirs
                                    if self.module_of(os.path.realpath(os.path.join(root, s, "x"))) == t)
                for name in sorted(files):
                    if not name.endswith(".h"):
                        continue
                    path = os.path.realpath(os.path.join(root, name))
                    allowed = (test_allowed or closure([t], self.deps)) \
                        if self.is_test_file(path) else closure([t], self.deps)
                    self.walk(path, self.module_dirs, t, allowed)

    def check_diagram(self):
        """The module links against the layer diagram of
        docs/architecture.md: the diagram is the ceiling (what a module
        links must lie below it through the arrows) and each arrow is a
        link the module has."""
        root = self.source_dir or os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
        path = os.path.join(root, "docs", "architecture.md")
        shown = "docs/architecture.md"
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            self.errors.append(f"{shown}: cannot be read (the layer diagram)")
            return
        m = re.search(r"^## Layers\n.*?^```\n(.*?)^```", text, re.S | re.M)
        if m is None:
            self.errors.append(f"{shown}: no layer diagram (a ``` block under \"## Layers\")")
            return
        by_name = {}
        for t, d in self.dirs.items():
            by_name[d] = t
            by_name[t[len("qw_"):] if t.startswith("qw_") else t] = t
        arrows = {t: set() for t in self.order}
        named = set()
        for line in m.group(1).splitlines():
            for chain in line.split(";"):
                steps = [[n.strip() for n in step.split(",") if n.strip()]
                         for step in ARROW.split(chain.strip())]
                if not any(steps):
                    continue
                for names in steps:
                    for n in names:
                        if n not in by_name:
                            self.errors.append(f"{shown}: the layer diagram names \"{n}\", "
                                               f"which is no module")
                        else:
                            named.add(by_name[n])
                for upper, lower in zip(steps, steps[1:]):
                    for u in upper:
                        for l in lower:
                            if u in by_name and l in by_name:
                                arrows[by_name[u]].add(by_name[l])
        for t in self.order:
            if t not in named:
                self.errors.append(f"{shown}: the layer diagram leaves out {self.dirs[t]} ({t})")
                continue
            below = closure(arrows[t], arrows)
            for d in self.deps[t]:
                if d not in below:
                    self.errors.append(
                        f"{self.dirs[t]}/CMakeLists.txt: {t} links {d}, which the layer "
                        f"diagram in {shown} does not put below it")
            linked = closure(self.deps[t], self.deps)
            for d in sorted(arrows[t]):
                if d not in linked:
                    self.errors.append(
                        f"{shown}: the layer diagram has {self.dirs[t]} -> {self.dirs[d]}, "
                        f"but {t} does not link {d}")

    def check_confined(self):
        for rule in self.confined:
            folder = os.path.join(self.source_dir, self.dirs[rule["target"]])
            allowed = set(rule["files"])
            # A rule naming what is not there any more would hold nothing.
            for missing in sorted(f for f in allowed
                                  if not os.path.isfile(os.path.join(folder, f))):
                self.errors.append(f"{self.dirs[rule['target']]}/{missing}: named by "
                                   f"qw_confine_includes but not there")
            for missing in sorted(h for h in rule["headers"]
                                  if not os.path.exists(os.path.join(self.source_dir, h))):
                self.errors.append(f"{missing}: confined by qw_confine_includes but not there")
            # (include line, header) -> the module's files that reach it
            hits = {}
            for name in sorted(os.listdir(folder)):
                path = os.path.realpath(os.path.join(folder, name))
                if (not os.path.isfile(path) or not name.endswith((".h", ".cc"))
                        or name.endswith("_test.cc") or name in allowed
                        or self.is_confined(path, rule)):
                    continue
                hit = self.reach_confined(path, rule, allowed)
                if hit is not None:
                    hits.setdefault(hit, []).append(name)
            for (where, header), names in sorted(hits.items()):
                self.errors.append(
                    f"{where}: reaches {header}, which {rule['target']} lets only "
                    f"{', '.join(rule['files'])} reach (reached from {', '.join(names)}): "
                    f"{rule['reason']}")

    def is_confined(self, path, rule):
        rel = self.show(path)
        return any(rel == h or (h.endswith("/") and rel.startswith(h)) for h in rule["headers"])

    def reach_confined(self, start, rule, allowed):
        """How `start` reaches a confined header, directly or through other
        project headers: the last include line on the way made by a file
        the rule does not allow (the line to mend) and the header, or None."""
        seen = {start}
        todo = [(start, None)]
        while todo:
            path, crossing = todo.pop(0)
            for number, name, quoted in self.includes(path):
                header = self.resolve(name, quoted, path, self.module_dirs)
                if header is None or header in seen:
                    continue
                seen.add(header)
                line = crossing
                if line is None or os.path.basename(path) not in allowed:
                    line = f"{self.show(path)}:{number}"
                if self.is_confined(header, rule):
                    return line, self.show(header)
                todo.append((header, line))
        return None

    def find_source_dir(self, command):
        """The source root: the include folder that holds the module folders."""
        for d in self.include_dirs(command)[1]:
            d = os.path.realpath(d)
            if all(os.path.isdir(os.path.join(d, m)) for m in self.dirs.values()):
                self.source_dir = d
                return
        raise SystemExit("check_layers: cannot find the source folder in the include path")

    def walk(self, start, dirs, target, allowed):
        """Follows the project includes from `start`. A library file of a
        module is held to its own module; a test file, or a file of no
        module, to the target compiling it (`allowed`)."""
        if self.module_of(start) is None:
            return
        seen = {start}
        todo = [(start, [])]
        while todo:
            path, chain = todo.pop()
            module = self.module_of(path)
            library = module is not None and not self.is_test_file(path)
            if library and path in self.judged:
                continue  # held to its own module whoever includes it
            if library:
                self.judged.add(path)
            for number, name, quoted in self.includes(path):
                header = self.resolve(name, quoted, path, dirs)
                if header is None or header in seen:
                    continue
                seen.add(header)
                where = f"{self.show(path)}:{number}"
                owner = self.module_of(header)
                if library and self.is_test_only(header):
                    self.test_only.add((where, name, module))
                ok = closure([module], self.deps) if library else allowed
                if owner is not None and owner not in ok:
                    key = (where, name, owner)
                    found = self.crossings.setdefault(
                        key, {"targets": set(), "via": [] if library else chain})
                    found["targets"].add(module if library else target)
                todo.append((header, [] if library else chain + [where]))

    def show(self, path):
        for root in (self.build_dir, self.source_dir):
            rel = os.path.relpath(path, root)
            if not rel.startswith(".."):
                return rel
        return path


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    errors = Layers(sys.argv[1]).check()
    for e in errors:
        print(e)
    if errors:
        print(f"check_layers: {len(errors)} include(s) or link(s) across a layer")
        return 1
    print("check_layers: every include stays within the modules its target links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
