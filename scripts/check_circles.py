#!/usr/bin/env python3
"""Finds circles in the dependency graphs that must point one way only.

  cpp:   C++ includes between library folders (a folder with a CMakeLists.txt
         that declares a library owns the files below it, down to the next
         such folder);
  cmake: links between the CMake targets the tree declares;
  page:  imports between the page's TypeScript modules (type imports too).

Prints each circle with one example per step and exits 1 when any is found.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

CPP_DIRS = ["core", "kestrun", "apps"]
CPP_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
PAGE_DIR = "apps/desktop/ui/src"
PAGE_SUFFIXES = (".ts", ".tsx")
SKIP_DIRS = {"node_modules", "dist", ".git"}

LIBRARY_CALL = re.compile(r"^\s*(?:velmor_library|add_library)\s*\(", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
IMPORT = re.compile(
    r"""(?:^|[;\s])(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+\s+from\s+)?["']([^"']+)["']"""
    r"""|\bimport\s*\(\s*["']([^"']+)["']\s*\)""",
    re.M,
)


def walk(root, top, suffixes):
    base = os.path.join(root, top)
    for folder, dirs, files in os.walk(base):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.join(folder, name)


def rel(root, path):
    return os.path.relpath(path, root)


# --- graphs -----------------------------------------------------------------


def circles(edges):
    """One shortest circle per strongly connected part with more than one node
    (or a node that points to itself): (the circle's nodes, first repeated
    last; the names of every node of the part)."""
    index, low, on_stack, stack, parts = {}, {}, set(), [], []
    counter = [0]
    nodes = sorted(set(edges) | {b for targets in edges.values() for b in targets})

    def connect(v):
        # Iterative Tarjan: the graphs are small, but recursion limits are not.
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    part.append(w)
                    if w == node:
                        break
                parts.append(sorted(part))

    for v in nodes:
        if v not in index:
            connect(v)

    found = []
    for part in sorted(parts):
        members = set(part)
        start = part[0]
        if len(part) == 1 and start not in edges.get(start, ()):
            continue
        # Shortest way back to the start inside the part.
        previous, queue = {start: None}, [start]
        done = False
        while queue and not done:
            nxt = []
            for node in queue:
                for w in sorted(edges.get(node, ())):
                    if w == start:
                        path = [node]
                        while previous[path[-1]] is not None:
                            path.append(previous[path[-1]])
                        found.append((list(reversed(path)) + [start], part))
                        done = True
                        break
                    if w in members and w not in previous:
                        previous[w] = node
                        nxt.append(w)
                if done:
                    break
            queue = nxt
    return found


def report(kind, found, why):
    for circle, part in found:
        print(f"{kind} circle: " + " -> ".join(circle))
        if len(part) > len(circle) - 1:
            print(f"    (one of the circles among these {len(part)}: {', '.join(part)})")
        for a, b in zip(circle, circle[1:]):
            print(f"    {a} -> {b}: {why[(a, b)]}")


# --- C++ includes between library folders ----------------------------------


def library_folders(root):
    folders = set()
    for top in CPP_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
            if "CMakeLists.txt" in files:
                with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                    if LIBRARY_CALL.search(f.read()):
                        folders.add(rel(root, folder))
    return folders


def owner(path, folders):
    folder = os.path.dirname(path)
    while folder:
        if folder in folders:
            return folder
        folder = os.path.dirname(folder)
    return None


def include_roots(root):
    # The roots includes are written against: the tree itself, the shared
    # library's sources, the desktop program, and every include/ folder.
    roots = [".", "apps/shared-lib/src", "apps/desktop"]
    for top in CPP_DIRS:
        for folder, dirs, _ in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
            if os.path.basename(folder) == "include":
                roots.append(rel(root, folder))
    return [r for r in roots if os.path.isdir(os.path.join(root, r))]


def cpp_edges(root):
    folders = library_folders(root)
    roots = include_roots(root)
    edges, why = defaultdict(set), {}
    for top in CPP_DIRS:
        for path in walk(root, top, CPP_SUFFIXES):
            source = rel(root, path)
            here = owner(source, folders)
            if here is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name in INCLUDE.findall(text):
                candidates = [os.path.join(os.path.dirname(source), name)] + [os.path.join(r, name) for r in roots]
                target = next((os.path.normpath(c) for c in candidates if os.path.isfile(os.path.join(root, c))), None)
                if target is None:
                    continue
                there = owner(target, folders)
                if there is None or there == here:
                    continue
                edges[here].add(there)
                why.setdefault((here, there), f'{source} includes "{name}"')
    return edges, why


# --- CMake target links -----------------------------------------------------

COMMAND = re.compile(r"\b(\w+)\s*\(", re.M)
VARIABLE = re.compile(r"\$\{(\w+)\}")
WORD = re.compile(r"[\w.+-]+(?:::[\w.+-]+)*")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "DEPS", "PRIVATE_DEPS", "SOURCES", "INCLUDE_ROOT", "LINK_PUBLIC",
            "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES", "PROPERTIES", "STATIC", "SHARED", "OBJECT", "MODULE",
            "EXCLUDE_FROM_ALL", "ALIAS", "IMPORTED", "GLOBAL"}


def cmake_calls(text):
    """(command, arguments) for each call, comments dropped, nested parentheses kept."""
    text = re.sub(r"#[^\n]*", "", text)
    calls, at = [], 0
    while True:
        m = COMMAND.search(text, at)
        if not m:
            return calls
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        calls.append((m.group(1).lower(), text[m.end():i - 1]))
        at = i


def cmake_edges(root):
    declared, links, where = set(), defaultdict(list), {}
    for top in CPP_DIRS + ["cmake"]:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(files):
                if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                variables = {}
                for command, args in cmake_calls(text):
                    args = VARIABLE.sub(lambda m: variables.get(m.group(1), ""), args)
                    words = WORD.findall(args)
                    if not words:
                        continue
                    if command == "set":
                        variables[words[0]] = " ".join(words[1:])
                    elif command in ("velmor_library", "add_library"):
                        declared.add(words[0])
                        where[words[0]] = rel(root, path)
                        if command == "velmor_library":
                            deps = re.search(r"\bDEPS\b(.*)", args, re.S)
                            if deps:
                                links[words[0]].extend(WORD.findall(deps.group(1)))
                    elif command == "target_link_libraries":
                        links[words[0]].extend(words[1:])
    edges, why = defaultdict(set), {}
    for target, deps in links.items():
        if target not in declared:
            continue
        for dep in deps:
            if dep in declared and dep not in KEYWORDS and dep != target:
                edges[target].add(dep)
                why.setdefault((target, dep), f"linked in {where.get(target, '?')}")
    return edges, why


# --- the page's imports -----------------------------------------------------


def resolve_module(base, spec):
    if not spec.startswith("."):
        return None
    stem = os.path.normpath(os.path.join(os.path.dirname(base), spec))
    candidates = [stem] + [stem + s for s in PAGE_SUFFIXES] + [os.path.join(stem, "index" + s) for s in PAGE_SUFFIXES]
    for candidate in candidates:
        if os.path.isfile(candidate):
            return candidate
    return None


def page_edges(root, page_dir):
    edges, why = defaultdict(set), {}
    for path in walk(root, page_dir, PAGE_SUFFIXES):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # Comments could quote an import.
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        text = re.sub(r"^\s*//[^\n]*", "", text, flags=re.M)
        source = rel(os.path.join(root, page_dir), path)
        for m in IMPORT.finditer(text):
            spec = m.group(1) or m.group(2)
            target = resolve_module(path, spec)
            if target is None:
                continue
            target = rel(os.path.join(root, page_dir), target)
            if target != source:
                edges[source].add(target)
                why.setdefault((source, target), f'imports "{spec}"')
    return edges, why


# --- main -------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the source tree (default: this script's checkout)")
    parser.add_argument("--checks", default="cpp,cmake,page", help="comma-separated: cpp, cmake, page")
    parser.add_argument("--page-dir", default=PAGE_DIR, help="the page's sources, under the root")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    checks = [c for c in args.checks.split(",") if c]
    unknown = set(checks) - {"cpp", "cmake", "page"}
    if unknown:
        parser.error(f"unknown check: {', '.join(sorted(unknown))}")

    total = 0
    for check in checks:
        if check == "cpp":
            edges, why = cpp_edges(root)
            kind = "include"
        elif check == "cmake":
            edges, why = cmake_edges(root)
            kind = "link"
        else:
            edges, why = page_edges(root, args.page_dir)
            kind = "import"
        found = circles(edges)
        report(kind, found, why)
        total += len(found)
        nodes = len(set(edges) | {b for t in edges.values() for b in t})
        print(f"{check}: {nodes} nodes, {sum(len(t) for t in edges.values())} edges, {len(found)} circles")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
