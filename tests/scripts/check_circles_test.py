#!/usr/bin/env python3
"""scripts/check_circles.py on small made-up trees."""

import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import check_circles  # noqa: E402

LIB = "velmor_library({name} SOURCES x.cpp)\n"


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


def run(files, checks):
    # Each tree lives only as long as its check.
    with tempfile.TemporaryDirectory(prefix="circles-") as root:
        make_tree(root, files)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_circles.main(["--root", root, "--checks", checks, "--page-dir", "ui/src"])
    return code, out.getvalue()


SRC = "apps/shared-lib/src"


class CppIncludes(unittest.TestCase):
    CASES = [
        # (what, files, circle expected, text in the report)
        ("two folders include each other", {
            f"{SRC}/a/CMakeLists.txt": LIB.format(name="velmor_a"),
            f"{SRC}/a/a.cpp": '#include "b/b.h"\n',
            f"{SRC}/b/CMakeLists.txt": LIB.format(name="velmor_b"),
            f"{SRC}/b/b.h": '#include "a/a.h"\n',
            f"{SRC}/a/a.h": "",
        }, True, f"{SRC}/a -> {SRC}/b -> {SRC}/a"),
        ("a parent folder and its sub-library, as a catalogue over its servers", {
            f"{SRC}/servers/CMakeLists.txt": LIB.format(name="velmor_servers"),
            f"{SRC}/servers/catalog.cpp": '#include "servers/files/files.h"\n',
            f"{SRC}/servers/schema.h": "",
            f"{SRC}/servers/files/CMakeLists.txt": LIB.format(name="velmor_files"),
            f"{SRC}/servers/files/files.h": '#include "servers/schema.h"\n',
        }, True, f"{SRC}/servers/catalog.cpp includes"),
        ("one way only, through a folder without its own library", {
            f"{SRC}/a/CMakeLists.txt": LIB.format(name="velmor_a"),
            f"{SRC}/a/detail/a.cpp": '#include "b/b.h"\n#include "a/a.h"\n',
            f"{SRC}/a/a.h": "",
            f"{SRC}/b/CMakeLists.txt": LIB.format(name="velmor_b"),
            f"{SRC}/b/b.h": '#include <a/a.h>\n#include "missing/x.h"\n',
        }, False, "cpp: 2 nodes, 1 edges, 0 circles"),
        ("a relative include into a neighbour closes the circle", {
            "core/CMakeLists.txt": LIB.format(name="velmor_core"),
            "core/c.h": '#include "../kestrun/k/include/kestrun/k.h"\n',
            "kestrun/k/CMakeLists.txt": LIB.format(name="kestrun_k"),
            "kestrun/k/include/kestrun/k.h": '#include "core/c.h"\n',
        }, True, "core -> kestrun/k -> core"),
    ]

    def test_cases(self):
        for what, files, circle, text in self.CASES:
            with self.subTest(what):
                code, out = run(files, "cpp")
                self.assertEqual(code, 1 if circle else 0, out)
                self.assertIn(text, out)


class CmakeLinks(unittest.TestCase):
    CASES = [
        ("a link back through a variable", {
            "apps/a/CMakeLists.txt": """\
                set(servers velmor_b)
                velmor_library(velmor_a SOURCES a.cpp DEPS velmor_core
                  PRIVATE_DEPS fmt::fmt)
                target_link_libraries(velmor_a PRIVATE ${servers})  # the catalogue
            """,
            "apps/a/b/CMakeLists.txt": "velmor_library(velmor_b SOURCES b.cpp DEPS velmor_a velmor_core)\n",
            "core/CMakeLists.txt": "velmor_library(velmor_core SOURCES c.cpp)\n",
        }, True, "velmor_a -> velmor_b -> velmor_a"),
        ("a link back inside a generator expression", {
            "apps/a/CMakeLists.txt": """\
                add_library(velmor_a a.cpp)
                target_link_libraries(velmor_a INTERFACE "$<$<NOT:$<BOOL:x>>:velmor_b>")
            """,
            "apps/b/CMakeLists.txt": "add_library(velmor_b b.cpp)\ntarget_link_libraries(velmor_b PUBLIC velmor_a)\n",
        }, True, "velmor_a -> velmor_b -> velmor_a"),
        ("links down only; outside targets and a commented link do not count", {
            "apps/a/CMakeLists.txt": """\
                velmor_library(velmor_a SOURCES a.cpp DEPS velmor_b GTest::gtest)
                # target_link_libraries(velmor_b PRIVATE velmor_a)
            """,
            "apps/b/CMakeLists.txt": "velmor_library(velmor_b SOURCES b.cpp DEPS fmt::fmt)\n",
        }, False, "cmake: 2 nodes, 1 edges, 0 circles"),
    ]

    def test_cases(self):
        for what, files, circle, text in self.CASES:
            with self.subTest(what):
                code, out = run(files, "cmake")
                self.assertEqual(code, 1 if circle else 0, out)
                self.assertIn(text, out)


class PageImports(unittest.TestCase):
    CASES = [
        ("a type import closes a circle through three modules", {
            "ui/src/lib/ipc_types.ts": 'import type { Stored } from "../chat/store";\n',
            "ui/src/lib/ipc.ts": 'import type { AnswerOf } from "./ipc_types";\n',
            "ui/src/chat/store.ts": 'import { invoke } from "../lib/ipc";\nexport type Stored = {};\n',
        }, True, "chat/store.ts -> lib/ipc.ts -> lib/ipc_types.ts -> chat/store.ts"),
        ("re-exports, side-effect and dynamic imports, folder index", {
            "ui/src/a.ts": 'export * from "./b";\n',
            "ui/src/b.tsx": 'import "./c";\n',
            "ui/src/c/index.ts": 'const m = await import("../a");\n',
        }, True, "a.ts -> b.tsx -> c/index.ts -> a.ts"),
        ("packages and imports in comments do not count", {
            "ui/src/a.ts": 'import { create } from "zustand";\nimport { b } from "./b";\n',
            "ui/src/b.ts": '// import { a } from "./a";\n/* import "./a"; */\nexport const b = 1;\n',
        }, False, "page: 2 nodes, 1 edges, 0 circles"),
    ]

    def test_cases(self):
        for what, files, circle, text in self.CASES:
            with self.subTest(what):
                code, out = run(files, "page")
                self.assertEqual(code, 1 if circle else 0, out)
                self.assertIn(text, out)


class Checks(unittest.TestCase):
    def test_only_the_named_checks_run(self):
        files = {
            "ui/src/a.ts": 'import "./b";\n',
            "ui/src/b.ts": 'import "./a";\n',
            "core/CMakeLists.txt": LIB.format(name="velmor_core"),
        }
        code, out = run(files, "cpp,cmake")
        self.assertEqual(code, 0, out)
        self.assertNotIn("page:", out)
        code, out = run(files, "cpp,cmake,page")
        self.assertEqual(code, 1, out)


if __name__ == "__main__":
    unittest.main()
