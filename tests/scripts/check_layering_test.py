#!/usr/bin/env python3
"""Probes of scripts/check-layering: each rule must reject a small tree made to break it, with a message
that names the fault, and the real tree must pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check-layering")

PAGE = """\
# How the tree is laid out

## Module order

```
platform/base
platform/clock     platform/files
shared/words
extension/core
```

## Folder map

| module | what it holds |
|---|---|
| `platform/base` | basics |
| `platform/clock` | clocks |
| `platform/files` | files |
| `shared/words` | words |
| `extension/core` | the core |

## Files
"""

# A tree that keeps every rule, including what only looks like a fault: calls named in comments and
# strings, a type declared in one header and defined in another's class scope, the system reached
# inside platform/.
CLEAN = {
    "docs/ARCHITECTURE.md": PAGE,
    "platform/base/CMakeLists.txt": "",
    "platform/base/Bytes.h": "#pragma once\nnamespace muvelo { struct Bytes { int size; }; }\n",
    "platform/clock/CMakeLists.txt": "",
    "platform/clock/Clock.h": '#pragma once\n#include "platform/base/Bytes.h"\n#include <chrono>\n'
                              "namespace muvelo::platform { struct Clock { long now(); }; }\n",
    "platform/clock/Clock.cpp": '#include "platform/clock/Clock.h"\n#include "platform/clock/detail/Ticks.h"\n'
                                "#include <unistd.h>\n#include <filesystem>\n"
                                "long muvelo::platform::Clock::now() {\n"
                                "    return std::chrono::steady_clock::now().time_since_epoch().count(); }\n",
    "platform/clock/detail/Ticks.h": "#pragma once\n",
    "platform/clock/testing/FakeClock.h": '#pragma once\n#include "platform/clock/detail/Ticks.h"\n',
    "platform/files/CMakeLists.txt": "",
    "platform/files/Files.h": '#pragma once\n#include "platform/base/Bytes.h"\n'
                              "namespace muvelo::platform { struct Files { struct Entry { int id; }; }; }\n",
    "shared/words/CMakeLists.txt": "",
    "shared/words/Words.h": '#pragma once\n#include "platform/files/Files.h"\n'
                            "namespace muvelo { struct Bytes; struct Words { struct Entry { int id; }; }; }\n",
    "shared/words/Words.cpp": '#include "shared/words/Words.h"\n'
                              "// getenv(\"HOME\") and std::filesystem belong to platform/\n"
                              "const char* note = \"steady_clock::now() is read through the Clock\";\n"
                              "int time(int);\nint later = time(3);\n"
                              "struct Timer { int time(int); };\nint member(Timer& t) { return t.time(0); }\n"
                              "namespace other { int time(void*); }\nint elsewhere = other::time(nullptr);\n",
    "extension/core/CMakeLists.txt": "",
    "extension/core/Core.h": '#pragma once\n#include "shared/words/Words.h"\n#include "platform/clock/Clock.h"\n'
                             "namespace muvelo { enum class Mode { a, b }; }\n",
    "extension/Main.cpp": '#include "extension/core/Core.h"\n#include "platform/files/Files.h"\nint main() { return 0; }\n',
    "tests/extension/core/CoreTests.cpp": '#include "CoreSupport.h"\n#include "extension/core/Core.h"\n'
                                          '#include "platform/clock/testing/FakeClock.h"\n'
                                          '#include "platform/clock/detail/Ticks.h"\n',
    "tests/extension/core/CoreSupport.h": "#pragma once\n",
}


def tree(changes):
    files = dict(CLEAN)
    files.update(changes)
    return {path: text for path, text in files.items() if text is not None}


class CheckLayeringProbes(unittest.TestCase):
    def run_checker(self, files, build_dir=None):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            args = [sys.executable, CHECKER, "--root", root] + ([build_dir(root)] if build_dir else [])
            result = subprocess.run(args, capture_output=True, text=True, timeout=120)
            return result.returncode, result.stdout

    def rejects(self, changes, *expected):
        code, out = self.run_checker(tree(changes))
        self.assertEqual(code, 1, out)
        for text in expected:
            self.assertIn(text, out)

    def rejects_each(self, cases):
        for changes, expected in cases:
            with self.subTest(expected=expected):
                self.rejects(changes, expected)

    def test_clean_tree_passes(self):
        code, out = self.run_checker(tree({}))
        self.assertEqual(code, 0, out)
        self.assertIn("check-layering: clean", out)

    def test_module_folders_and_the_page_agree(self):
        cases = [
            ({"extension/extra/CMakeLists.txt": ""},
             "extension/extra: module folder missing from the module order"),
            ({"extension/extra/CMakeLists.txt": ""},
             "extension/extra: module folder missing from the folder map"),
            ({"extension/core/CMakeLists.txt": None, "extension/core/Core.h": None, "extension/Main.cpp": None,
              "tests/extension/core/CoreTests.cpp": None},
             "module order names extension/core, which is no module folder"),
            ({"docs/ARCHITECTURE.md": PAGE.replace("| `shared/words` | words |\n", "")},
             "shared/words: module folder missing from the folder map"),
            ({"docs/ARCHITECTURE.md": PAGE.replace("## Module order", "## Order")},
             'no fenced block under "## Module order"'),
        ]
        self.rejects_each(cases)

    def test_area_direction(self):
        cases = [
            ({"shared/words/Words.cpp": '#include "extension/core/Core.h"\n'},
             "shared/words/Words.cpp:1: shared/ must not include extension/ (extension/core/Core.h)"),
            ({"platform/base/Bytes.cpp": '#include "shared/words/Words.h"\n'},
             "platform/base/Bytes.cpp:1: platform/ must not include shared/ (shared/words/Words.h)"),
            ({"platform/base/Bytes.cpp": '#include "extension/core/Core.h"\n'},
             "platform/ must not include extension/ (extension/core/Core.h)"),
            ({"shared/words/Words.cpp": '#include "app/view/View.h"\n'},
             "shared/ must not include app/ (app/view/View.h)"),
            ({"extension/core/Core.cpp": '#include "app/view/View.h"\n'},
             "extension/core/Core.cpp:1: extension/ must not include app/ (app/view/View.h)"),
            ({"app/view/CMakeLists.txt": "", "app/view/View.cpp": '#include "extension/core/Core.h"\n',
              "docs/ARCHITECTURE.md": PAGE.replace("extension/core\n```", "extension/core\napp/view\n```")
                                          .replace("| the core |\n", "| the core |\n| `app/view` | views |\n")},
             "app/view/View.cpp:1: app/ must not include extension/ (extension/core/Core.h)"),
        ]
        self.rejects_each(cases)

    def test_private_headers_stay_private(self):
        cases = [
            ({"extension/core/Core.cpp": '#include "platform/clock/detail/Ticks.h"\n'},
             "extension/core/Core.cpp:1: platform/clock/detail/Ticks.h is private to platform/clock (its detail/ "
             "folder); extension/core reaches it only through the module's own headers"),
            ({"extension/Main.cpp": '#include "platform/clock/detail/Ticks.h"\n'},
             "extension/Main.cpp:1: platform/clock/detail/Ticks.h is private to platform/clock"),
            ({"extension/core/Core.cpp": '#include "platform/clock/testing/FakeClock.h"\n'},
             "extension/core/Core.cpp:1: product code includes a test double (platform/clock/testing/FakeClock.h)"),
            ({"platform/clock/Clock.h": '#pragma once\n#include "platform/clock/testing/FakeClock.h"\n'},
             "platform/clock/Clock.h:2: product code includes a test double"),
        ]
        self.rejects_each(cases)

    def test_a_module_named_testing_is_no_test_double(self):
        page = (PAGE.replace("shared/words\n", "shared/words\nshared/testing\n")
                .replace("| words |\n", "| words |\n| `shared/testing` | test results |\n"))
        code, out = self.run_checker(tree({
            "docs/ARCHITECTURE.md": page,
            "shared/testing/CMakeLists.txt": "",
            "shared/testing/Result.h": "#pragma once\n",
            "extension/core/Core.cpp": '#include "shared/testing/Result.h"\n',
        }))
        self.assertEqual(code, 0, out)
        self.rejects({"docs/ARCHITECTURE.md": page, "shared/testing/CMakeLists.txt": "",
                      "shared/testing/testing/Fake.h": "#pragma once\n",
                      "extension/core/Core.cpp": '#include "shared/testing/testing/Fake.h"\n'},
                     "product code includes a test double (shared/testing/testing/Fake.h)")

    def test_app_keeps_features_in_their_folders_and_entities_below_the_edit_machinery(self):
        page = (PAGE.replace("extension/core\n```", "extension/core\napp/entities\napp/configuration\napp/rules\n```")
                .replace("| the core |\n", "| the core |\n| `app/entities` | entities |\n"
                         "| `app/configuration` | the edit machinery |\n| `app/rules` | rules |\n"))
        app = {
            "docs/ARCHITECTURE.md": page,
            "app/entities/CMakeLists.txt": "",
            "app/entities/PersistentModel.h": "#pragma once\nnamespace muvelo { class PersistentModel {}; }\n",
            "app/entities/AppRule.h": '#pragma once\n#include "app/entities/PersistentModel.h"\n'
                                      "namespace muvelo { class AppRule : public PersistentModel {}; }\n",
            "app/configuration/CMakeLists.txt": "",
            "app/configuration/Editing.h": '#pragma once\n#include "app/entities/AppRule.h"\n'
                                           "// class Draft : public PersistentModel, in a comment only\n",
            "app/rules/CMakeLists.txt": "",
            "app/rules/RuleListModel.h": '#pragma once\n#include "app/configuration/Editing.h"\n',
        }
        code, out = self.run_checker(tree(app))
        self.assertEqual(code, 0, out)
        pages = page.replace("app/rules\n```", "app/rules\napp/rulepages\n```").replace(
            "| rules |\n", "| rules |\n| `app/rulepages` | rule views |\n")
        swapped = page.replace("app/entities\napp/configuration\n", "app/configuration\napp/entities\n")
        cases = [
            (dict(app, **{"docs/ARCHITECTURE.md": pages, "app/rulepages/CMakeLists.txt": ""}),
             "app/rulepages: a ...pages folder"),
            (dict(app, **{"app/rules/RuleRecord.h": '#pragma once\n#include "app/entities/PersistentModel.h"\n'
                                                    "namespace muvelo {\nstruct RuleRecord final : public PersistentModel {};\n}\n"}),
             "app/rules/RuleRecord.h:4: stored entity RuleRecord outside app/entities"),
            (dict(app, **{"docs/ARCHITECTURE.md": swapped}),
             "app/entities must come before app/configuration in the module order"),
        ]
        self.rejects_each(cases)

    def test_module_order_not_only_cycles(self):
        # Neither include closes a cycle; each runs against the order.
        cases = [
            ({"platform/base/Bytes.cpp": '#include "platform/clock/Clock.h"\n'},
             "platform/base/Bytes.cpp:1: platform/base includes platform/clock (platform/clock/Clock.h), "
             "which comes after it in the module order"),
            ({"platform/files/Files.cpp": '#include "platform/clock/Clock.h"\n'},
             "platform/files includes platform/clock (platform/clock/Clock.h), which comes on the same line as it"),
        ]
        self.rejects_each(cases)

    def test_include_form(self):
        cases = [
            ({"shared/words/Words.cpp": "#include <platform/base/Bytes.h>\n"},
             "shared/words/Words.cpp:1: project header in angle brackets (<platform/base/Bytes.h>)"),
            ({"shared/words/Words.cpp": '#include "Words.h"\n'},
             'shared/words/Words.cpp:1: project header included by a relative path ("Words.h")'),
            ({"extension/core/Core.cpp": '#include "../../shared/words/Words.h"\n'},
             'project header included by a relative path ("../../shared/words/Words.h")'),
            ({"tests/extension/core/CoreTests.cpp": '#include "../../shared/Helpers.h"\n'},
             'tests/extension/core/CoreTests.cpp:1: header included by a path that climbs ("../../shared/Helpers.h")'),
            ({"tests/extension/core/CoreTests.cpp": "#include <extension/core/Core.h>\n"},
             "tests/extension/core/CoreTests.cpp:1: project header in angle brackets"),
            ({"tests/shared/words/WordsTests.cpp": '#include "tests/extension/core/CoreSupport.h"\n'},
             'tests/shared/words/WordsTests.cpp:1: test helper of another folder ("tests/extension/core/CoreSupport.h")'),
        ]
        self.rejects_each(cases)

    def test_system_reached_only_through_platform(self):
        cases = [
            ("#include <sys/socket.h>\n", "system call header outside platform/ (#include <sys/socket.h>)"),
            ("#include <filesystem>\n", "file-system call outside platform/ (#include <filesystem>)"),
            ("bool f() { return std::filesystem::exists(\"/x\"); }\n", "file-system call outside platform/ (std::filesystem)"),
            ("void f() { fopen(\"/x\", \"r\"); }\n", "file-system call outside platform/ (fopen)"),
            ("const char* h = std::getenv(\"HOME\");\n", "environment call outside platform/ (getenv)"),
            ("void f() { setenv(\"A\", \"b\", 1); }\n", "environment call outside platform/ (setenv)"),
            ("auto t = std::chrono::system_clock::now();\n", "clock read outside platform/ (system_clock::now)"),
            ("auto t = std::chrono::steady_clock :: now();\n", "clock read outside platform/ (steady_clock :: now)"),
            ("void f(timespec* t) { clock_gettime(CLOCK_MONOTONIC, t); }\n", "clock read outside platform/ (clock_gettime)"),
            ("long t = time(nullptr);\n", "clock read outside platform/ (time(nullptr))"),
            ("long t = ::time(nullptr);\n", "clock read outside platform/ (::time(nullptr))"),
            ("void f() { long t; time(&t); }\n", "clock read outside platform/ (time(&t))"),
            ("void f() { timeval v; gettimeofday(&v, nullptr); }\n", "clock read outside platform/ (gettimeofday)"),
            ("auto t = std::chrono::utc_clock::now();\n", "clock read outside platform/ (utc_clock::now)"),
            ("auto t = std::time(nullptr);\n", "clock read outside platform/ (std::time)"),
            ("#include <unistd.h>\n", "system call header outside platform/ (#include <unistd.h>)"),
            ("#include <csignal>\n", "system call header outside platform/ (#include <csignal>)"),
            ("#include <pwd.h>\n", "system call header outside platform/ (#include <pwd.h>)"),
            ("#include <linux/netfilter.h>\n", "system call header outside platform/ (#include <linux/netfilter.h>)"),
            ("std::ifstream in(\"/x\");\n", "file-system call outside platform/ (std::ifstream)"),
            ("#include <fstream>\n", "file-system call outside platform/ (#include <fstream>)"),
            ("void f(char* p) { realpath(\"/x\", p); }\n", "file-system call outside platform/ (realpath)"),
            ("void f(char* p) { mkstemp(p); }\n", "file-system call outside platform/ (mkstemp)"),
            ("void f() { std::rename(\"/a\", \"/b\"); }\n", "file-system call outside platform/ (std::rename)"),
            ("extern char** environ;\n", "environment call outside platform/ (environ)"),
            ("const char* h = secure_getenv(\"HOME\");\n", "environment call outside platform/ (secure_getenv)"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                self.rejects({"shared/words/Words.cpp": '#include "shared/words/Words.h"\n' + text},
                             "shared/words/Words.cpp:2: " + expected)

    def test_type_defined_in_two_headers(self):
        cases = [
            ({"shared/words/Bytes.h": "#pragma once\nnamespace muvelo {\nstruct [[nodiscard]] alignas(8) Bytes {\n  int count;\n};\n}\n"},
             "type muvelo::Bytes defined in 2 headers: platform/base/Bytes.h:2, shared/words/Bytes.h:3"),
            ({"extension/core/Mode.h": "namespace muvelo {\nenum class Mode : int { c };\n}\n"},
             "type muvelo::Mode defined in 2 headers"),
            ({"extension/core/Nested.h": "namespace muvelo::platform {\nstruct Files final : Base {\n"
                                         "  struct Entry { };\n};\n}\n"},
             "type muvelo::platform::Files::Entry defined in 2 headers"),
            ({"shared/words/Cell.h": "namespace muvelo { union Cell { int i; float f; }; }\n",
              "extension/core/Cell.h": "namespace muvelo {\nunion Cell { int i; };\n}\n"},
             "type muvelo::Cell defined in 2 headers: extension/core/Cell.h:2, shared/words/Cell.h:1"),
            ({"shared/words/Box.h": "namespace muvelo { template <class T> struct Box { T value; }; }\n",
              "extension/core/Box.h": "namespace muvelo { template <class T, class U = int> class Box : public T { }; }\n"},
             "type muvelo::Box defined in 2 headers"),
        ]
        self.rejects_each(cases)

    @unittest.skipUnless(shutil.which("cc") and shutil.which("ar") and shutil.which("nm"), "needs cc, ar and nm")
    def test_symbol_defined_in_two_module_libraries(self):
        def build(root):
            out = os.path.join(root, "build")
            os.makedirs(out)
            for name in ("muvelo_shared_words", "muvelo_extension_core"):
                source = os.path.join(out, name + ".c")
                with open(source, "w") as f:
                    f.write("int muvelo_twice(void) { return 1; }\n")
                subprocess.run(["cc", "-c", source, "-o", source + ".o"], check=True)
                subprocess.run(["ar", "rcs", os.path.join(out, "lib" + name + ".a"), source + ".o"], check=True)
            return out

        code, out = self.run_checker(tree({}), build_dir=build)
        self.assertEqual(code, 1, out)
        self.assertIn("strong symbol defined in muvelo_extension_core, muvelo_shared_words: muvelo_twice", out)

    def test_real_tree_passes(self):
        result = subprocess.run([sys.executable, CHECKER], capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
