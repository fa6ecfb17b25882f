#!/usr/bin/env python3
"""Probes of the choice of test programs under MUVELO_COROUTINE_TESTS_ONLY (cmake/Modules.cmake): a small
tree of modules is configured with the real module functions. A module is tested when its own code or its
tests name a coroutine word (unless the race stage runs its tests, with g++ too), or include a header that holds a coroutine directly or through the headers it
includes (by a path from the root or beside itself); a word that only contains one, or a header without
one, leaves it untested. Without the option every module is tested."""

import os
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PLAIN = "int value() { return 1; }\n"

# (module, its files and its tests' files, tested under the option)
CASES = [
    ("platform/pump", {
        "platform/pump/Pump.cpp": "asio::awaitable<void> run() { co_return; }\n",
        "tests/platform/pump/PumpTests.cpp": PLAIN,
    }, True),
    ("platform/clock", {
        "platform/clock/Clock.cpp": PLAIN,
        "tests/platform/clock/ClockTests.cpp": "asio::awaitable<int> fake();\n",
    }, True),
    ("shared/codec", {
        "shared/codec/Codec.cpp": PLAIN,
        "tests/shared/codec/CodecTests.cpp": '#include "tests/support/Wrapper.h"\nint t() { return wrapped(); }\n',
    }, True),
    ("shared/words", {
        "shared/words/Words.cpp": "int co_awaited_count = 0; // reawaitable\n",
        "tests/shared/words/WordsTests.cpp": PLAIN,
    }, False),
    # The race stage builds and runs a threaded module's tests with g++ already.
    ("platform/runtime", {
        "platform/runtime/Task.cpp": "asio::awaitable<void> run() { co_return; }\n",
        "tests/platform/runtime/TaskTests.cpp": PLAIN,
    }, False),
    ("app/plain", {
        "app/plain/Plain.cpp": '#include "tests/support/Plain.h"\n' + PLAIN,
        "tests/app/plain/PlainTests.cpp": '#include "tests/support/Plain.h"\n' + PLAIN,
    }, False),
]

SUPPORT = {
    # Hides the coroutine it runs from the test that calls it, one include away.
    "tests/support/Block.h": "inline int blocked() { auto f = []() -> int { co_await x; }; return 0; }\n",
    "tests/support/Wrapper.h": '#include "Block.h"\ninline int wrapped() { return blocked(); }\n',
    "tests/support/Plain.h": "inline int plain() { return 0; }\n",
}

TOP = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(Probe LANGUAGES CXX)
    find_package(Threads REQUIRED)
    add_library(GTest::gtest INTERFACE IMPORTED)
    add_library(GTest::gmock INTERFACE IMPORTED)
    add_library(muvelo_test_main INTERFACE)
    include(GoogleTest)
    enable_testing()
    include("{modules}")
    foreach(d {folders})
      add_subdirectory(${{d}})
    endforeach()
    """)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def tested_modules(coroutines_only):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        for module, files, _ in CASES:
            write(src, module + "/CMakeLists.txt", "muvelo_module()\n")
            for path, text in files.items():
                write(src, path, text)
        for path, text in SUPPORT.items():
            write(src, path, text)
        folders = " ".join(module for module, _, _ in CASES)
        write(src, "CMakeLists.txt",
              TOP.format(modules=os.path.join(ROOT, "cmake", "Modules.cmake"), folders=folders))
        build = os.path.join(tmp, "build")
        run = subprocess.run(
            ["cmake", "-S", src, "-B", build, "-G", "Ninja",
             "-DMUVELO_COROUTINE_TESTS_ONLY=" + ("ON" if coroutines_only else "OFF")],
            capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError(run.stdout + run.stderr)
        with open(os.path.join(build, "CMakeFiles", "TargetDirectories.txt")) as f:
            targets = f.read()
        return {module for module, _, _ in CASES
                if "muvelo_%s_tests.dir" % module.replace("/", "_") in targets}


class CoroutineTests(unittest.TestCase):
    def test_modules_tested_under_the_option(self):
        tested = tested_modules(True)
        for module, _, expected in CASES:
            with self.subTest(module=module):
                self.assertEqual(module in tested, expected)

    def test_every_module_tested_without_it(self):
        self.assertEqual(tested_modules(False), {module for module, _, _ in CASES})


if __name__ == "__main__":
    unittest.main()
