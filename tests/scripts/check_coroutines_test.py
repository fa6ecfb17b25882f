#!/usr/bin/env python3
"""Probes of scripts/check-coroutines: a capturing lambda written inside an awaited statement is
reported with its line; named lambdas, reference captures and lambdas made inside another lambda's
body pass; the real tree passes."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check-coroutines")

CASES = [
    ("value capture in an awaited call", "co_await store.run([decision](Store& s) { return s.of(decision); });", True),
    ("init capture", "applied = co_await run([&c, s = *session](Store& st) { return st.sync(*c, s); });", True),
    ("multi-line argument list", "auto r = co_await race<int>(\n    [&] { return a(); },\n    [timeout]() { return b(timeout); });", True),
    ("co_return co_await", "co_return co_await isolated([this, total] { return total; });", True),
    ("named first", "auto body = [decision](Store& s) { return s.of(decision); };\nco_await store.run(body);", False),
    ("this and references only", "co_await isolated([this, &x, &] { return x; });", False),
    ("lambda inside a lambda body", "co_await withContinuation([&](Continuation c) { start([c](int e) { c.resume(e); }); });", False),
    ("subscript, not a lambda", "co_await send(frames[index] (1));", False),
    ("in a comment", "// co_await run([decision] { });\nint x = 0;", False),
    ("spawned coroutine awaiting inside", "spawn([flow]() -> awaitable<void> { co_await handle(flow); });", False),
]


def check(folder):
    return subprocess.run([sys.executable, CHECKER, folder], capture_output=True, text=True)


class CheckCoroutines(unittest.TestCase):
    def test_cases(self):
        for name, body, flagged in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "probe.cpp"), "w") as f:
                    f.write("awaitable<void> probe() {\n" + textwrap.indent(body, "    ") + "\n}\n")
                result = check(folder)
                self.assertEqual(result.returncode != 0, flagged, result.stdout)
                if flagged:
                    self.assertIn("probe.cpp:", result.stdout)
                    self.assertIn("name it in a statement of its own first", result.stdout)

    def test_the_tree_passes(self):
        result = subprocess.run([sys.executable, CHECKER], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
