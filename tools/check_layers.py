#!/usr/bin/env python3
"""Refuses an include that crosses a layer.

Reads <build>/layers.json (the modules in the order CMake added them, with
what each links, and the module test programs) and
<build>/compile_commands.json. Fails when:
  - a module links a module added after it (the order in CMakeLists.txt is
    the layering, bottom first), or
  - a source file of a module, or of its tests, includes (directly or
    through other headers) a header of a module its target does not link,
    directly or through the modules it links (a test program: the module
    and its TEST_DEPS). Generated headers under the build folder belong to
    the module of the same folder. The public C headers and tests/ belong
    to no module: any target may include them, and what they include in
    turn is held to the same rule, or
  - a file of a module (its tests and testing/ aside) reaches a header its
    module confines to a few of its files, directly or through other
    headers, and is not one of those files (qw_confine_includes in the
    module's CMakeLists.txt: e.g. only the transport adapters of the runtime
    may reach the TCP layer).

Only quoted includes are followed, as the compiler would find them through
the file's folder and the target's -I folders.

Usage: check_layers.py BUILD_DIR
"""

import functools
import json
import os
import re
import shlex
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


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
        self.deps = {m["target"]: [d for d in m["deps"] if d in modules]
                     for m in layers["modules"]}
        self.tests = {t: [d for d in libs if d in modules]
                      for t, libs in layers["tests"].items()}
        self.confined = layers.get("confined", [])
        self.module_dirs = None  # the -I folders of a module's compile
        self.source_dir = None
        self.errors = []
        # (file:line, included name, owning module) -> targets and a chain
        self.crossings = {}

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
        args = command.get("arguments") or shlex.split(command["command"])
        dirs = []
        for i, a in enumerate(args):
            if a in ("-I", "-isystem", "-iquote") and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif a.startswith("-I"):
                dirs.append(a[2:])
        return [os.path.join(command["directory"], d) for d in dirs]

    @functools.lru_cache(maxsize=None)
    def includes(self, path):
        """The quoted includes of a file: (line number, name) pairs."""
        try:
            with open(path, errors="replace") as f:
                lines = f.readlines()
        except OSError:
            return ()
        found = []
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if m:
                found.append((number, m.group(1)))
        return tuple(found)

    def resolve(self, name, including, dirs):
        return self.resolve_in(name, os.path.dirname(including), tuple(dirs))

    @functools.lru_cache(maxsize=None)
    def resolve_in(self, name, here, dirs):
        for d in (here,) + dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return os.path.realpath(p)
        return None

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
            if self.module_dirs is None:
                self.module_dirs = tuple(self.include_dirs(c))
            self.walk(c, target, allowed)
        self.check_confined()
        for (where, name, owner), found in sorted(self.crossings.items()):
            via = f" (reached from {' -> '.join(found['via'])})" if found["via"] else ""
            self.errors.append(
                f"{where}: includes \"{name}\" of {owner}, not linked by "
                f"{', '.join(sorted(found['targets']))}{via}")
        return self.errors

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
            for number, name in self.includes(path):
                header = self.resolve(name, path, self.module_dirs)
                if header is None or header in seen:
                    continue
                seen.add(header)
                line = crossing
                if line is None or os.path.basename(path) not in allowed:
                    line = f"{self.show(path)}:{number}"
                if self.is_confined(header, rule):
                    return line, self.show(header)
                if self.inside_project(header):
                    todo.append((header, line))
        return None

    def find_source_dir(self, command):
        """The source root: the include folder that holds the module folders."""
        for d in self.include_dirs(command):
            d = os.path.realpath(d)
            if all(os.path.isdir(os.path.join(d, m)) for m in self.dirs.values()):
                self.source_dir = d
                return
        raise SystemExit("check_layers: cannot find the source folder in the include path")

    def walk(self, command, target, allowed):
        dirs = self.include_dirs(command)
        start = os.path.realpath(os.path.join(command["directory"], command["file"]))
        if self.module_of(start) is None:
            return
        seen = {start}
        todo = [(start, [])]
        while todo:
            path, chain = todo.pop()
            for number, name in self.includes(path):
                header = self.resolve(name, path, dirs)
                if header is None or header in seen:
                    continue
                seen.add(header)
                where = f"{self.show(path)}:{number}"
                owner = self.module_of(header)
                if owner is not None and owner not in allowed:
                    key = (where, name, owner)
                    found = self.crossings.setdefault(key, {"targets": set(), "via": chain})
                    found["targets"].add(target)
                    continue
                if self.inside_project(header):
                    todo.append((header, chain + [where]))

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
