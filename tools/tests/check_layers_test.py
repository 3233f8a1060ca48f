#!/usr/bin/env python3
"""The layer check on small trees written for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")


def run(files, *args):
    """Writes files (path -> text) under a fresh tree root "src" and runs the check on it."""
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            full = os.path.join(top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, *args], cwd=top, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


BASE = {
    "src/LAYERS": "low\nmid side\nhigh\n",
    "src/low/a.hpp": "#pragma once\n",
    "src/mid/b.hpp": '#include "low/a.hpp"\n',
    "src/side/c.hpp": '#include "low/a.hpp"\n',
    "src/high/d.cpp": '#include "mid/b.hpp"\n#include "side/c.hpp"\n',
}


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, extra files, expected exit code, text the output must hold
            ("clean tree", {}, 0, "every include runs down the layers"),
            ("include from a layer above", {"src/low/e.cpp": '#include <x>\n\n#include "high/f.hpp"\n',
                                            "src/high/f.hpp": ""},
             1, "low/e.cpp:3: low includes \"high/f.hpp\" from high, a layer above it"),
            ("include beside", {"src/mid/g.cpp": '#include "side/c.hpp"\n'},
             1, "mid/g.cpp:1: mid includes \"side/c.hpp\" from side, which stands beside it"),
            ("folder without a layer", {"src/new/h.hpp": '#include "low/a.hpp"\n'}, 1, "folder new has no layer"),
            ("a folder includes itself", {"src/low/i.cpp": '#include "low/a.hpp"\n#include "a.hpp"\n'}, 0, ""),
            ("another tree's folder of the same name", {"other/high/j.hpp": "",
                                                        "src/low/k.cpp": '#include "high/j.hpp"\n'}, 0, ""),
            ("root files without a layer", {"src/main.cpp": '#include "high/d.cpp"\n'}, 1, "folder . has no layer"),
        ]
        for name, extra, code, text in cases:
            with self.subTest(name):
                got, out = run({**BASE, **extra}, "src")
                self.assertEqual(got, code, out)
                self.assertIn(text, out)

    def test_prefixed_tree_with_root_files_on_top(self):
        files = {
            "inc/t/LAYERS": ".\nlow\nhigh\n",
            "inc/t/frame.hpp": "#pragma once\n",
            "inc/t/low/a.hpp": '#include "t/frame.hpp"\n',
            "inc/t/high/b.hpp": '#include "t/low/a.hpp"\n',
        }
        self.assertEqual(run(files, "--include-dir", "inc", "inc/t")[0], 0)
        files["inc/t/frame.hpp"] = '#include "t/high/b.hpp"\n'
        code, out = run(files, "--include-dir", "inc", "inc/t")
        self.assertEqual(code, 1)
        self.assertIn("frame.hpp:1: . includes \"t/high/b.hpp\" from high", out)

    def test_pairs(self):
        files = {**BASE, "src/low/e.hpp": '#include "mid/b.hpp"\n', "src/side/f.hpp": '#include "high/d.cpp"\n'}
        code, out = run(files, "--pairs", "src")
        self.assertEqual(code, 0)
        self.assertIn("low <-> mid\n", out)
        self.assertIn("high <-> side\n", out)
        self.assertIn("2 pairs of folders include each other", out)


if __name__ == "__main__":
    unittest.main()
