#!/usr/bin/env python3
"""The page's check for types named like generated ones, on small made-up trees.

  generated_names_check_test.py <node> <check_generated_names.mjs>
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

NODE, SCRIPT = sys.argv[1], sys.argv[2]

GENERATED = {
    "lib/answers.gen.ts": """\
        export type FileRecord = {
          id: number;
        };
        export interface CommandAnswers {
          get_file: FileRecord;
        }
        """,
}


def run(files):
    with tempfile.TemporaryDirectory(prefix="gen-names-") as root:
        for path, text in {**GENERATED, **files}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
        done = subprocess.run([NODE, SCRIPT, root], capture_output=True, text=True, check=False)
    return done.returncode, done.stderr


class GeneratedNames(unittest.TestCase):
    CASES = [
        ("an interface under a generated name", {"files/logic.ts": "export interface FileRecord { id: number }\n"},
         "files/logic.ts:1: FileRecord"),
        ("a type alias under a generated name", {"files/logic.ts": "// a file\ntype FileRecord = { id: number };\n"},
         "files/logic.ts:2: FileRecord"),
        ("a test file's own declaration", {"files/logic.test.ts": "interface CommandAnswers {}\n"},
         "files/logic.test.ts:1: CommandAnswers"),
        ("an import of the generated type", {"files/logic.ts": 'import {\n  type FileRecord,\n} from "../lib/ipc_types";\n'
                                             "export type Listed = FileRecord & { rank?: number };\n"}, None),
        ("a re-export of the generated type", {"files/logic.ts": "export type { FileRecord };\n"}, None),
        ("a page name that only starts like one", {"files/logic.ts": "export interface FileRecordRow { id: number }\n"},
         None),
    ]

    def test_cases(self):
        for what, files, fault in self.CASES:
            with self.subTest(what):
                code, err = run(files)
                if fault is None:
                    self.assertEqual((code, err), (0, ""))
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(fault, err)

    def test_without_generated_files_it_fails(self):
        with tempfile.TemporaryDirectory(prefix="gen-names-") as root:
            done = subprocess.run([NODE, SCRIPT, root], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
