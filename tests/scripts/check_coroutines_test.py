#!/usr/bin/env python3
"""Probes of scripts/check-coroutines: a capturing lambda, an aggregate holding values made by braces
and a conditional that awaits in a branch, written inside an awaited statement, are reported with
their line and rule; named values, reference captures, types with constructors, values made inside
another lambda's body and names the check cannot tell apart pass; a co_await in the condition of
if, while, for or switch, or in a test assertion's argument, is reported once per condition, one in
the body passes; the real tree passes."""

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

LAMBDA = "a lambda capturing values"
AGGREGATE = "an aggregate holding values made by braces"
CONDITIONAL = "a conditional awaiting in a branch or awaited whole"
CHOOSING = "a conditional choosing between two calls inside an awaited statement"

# Types the aggregate probes build; each probe file starts with them.
TYPES = """
struct Options { std::string name; int port = 0; };
struct Plain { int a; int b; };
struct Built { Built(std::string s) : s(std::move(s)) {} std::string s; };
struct Outer { Options options; int count; };
namespace one { struct Twice { std::vector<int> v; }; }
namespace two { struct Twice { int n; }; }
"""

RULE_CASES = [
    ("aggregate argument", "co_await connect(host, Options{}, 5);", AGGREGATE),
    ("qualified aggregate with values", "auto c = co_await dial(net::Options{name, 443});", AGGREGATE),
    ("designated aggregate", "co_await dial(Options{.name = host});", AGGREGATE),
    ("aggregate local that awaits", "Options o{co_await nameOf(id), 1};", AGGREGATE),
    ("aggregate through a member aggregate", "co_await start(Outer{{}, 2});", AGGREGATE),
    ("co_return of an aggregate that awaits", "co_return Options{co_await nameOf(id), 1};", AGGREGATE),
    ("aggregate named first", "Options options{name, 443};\nco_await dial(std::move(options));", None),
    ("aggregate without a destructor", "co_await move(Plain{1, 2});", None),
    ("type with a constructor", "co_await use(Built{name});", None),
    ("name with an aggregate and a plain definition", "co_await use(two::Twice{1});", None),
    ("aggregate inside a lambda body", "co_await run([&] { Options o{name}; return o.port; });", None),
    ("conditional awaiting in its second operand", "Profile p = chained ? co_await resolve(p0) : p0;", CONDITIONAL),
    ("conditional awaiting in its third operand", "co_return ready ? cached : co_await fetch();", CONDITIONAL),
    ("conditional in an argument", "co_await send(fast ? co_await encode(a) : Bytes(), 1);", CONDITIONAL),
    ("conditional without co_await in a branch", "co_await sleepFor(d, odd ? ClockKind::uptime : ClockKind::continuous);", None),
    ("conditional inside a lambda body", "co_await run([&] { return ok ? 1 : 2; });", None),
    ("conditional awaited whole", "Profile p = co_await (chained ? resolve(p0) : keep(p0));", CONDITIONAL),
    ("conditional in an awaited call's argument", "co_await resolve(chained ? p0 : p1);", None),
    ("conditional choosing between two calls", "ok = co_await guarded(stop,\n    proxy ? viaProxy(*c, host) : ns::hello(*c));", CHOOSING),
    ("conditional between a call and a name", "co_await send(fast ? encode(a) : cached, 1);", None),
    ("calls chosen in a statement that does not await", "auto next = proxy ? viaProxy(c) : hello(c);\nco_await next;", None),
]

CONDITION = "co_await in the condition of an if, while, for or switch, or in a test assertion"

# Each case names the probe's line (counted from 1 in the body) that the one report names, or None.
CONDITION_CASES = [
    ("if", "if (co_await ready()) co_return;", 1),
    ("else if", "if (first) co_return;\nelse if (co_await ready()) co_return;", 2),
    ("if constexpr", "if constexpr (sizeof(co_await next()) > 1) {}", 1),
    ("if with an init statement", "if (auto v = co_await next(); v) use(*v);", 1),
    ("deep in the condition", "if (!isCancellationError(failure) && !co_await isTaskCancelled()) co_return;", 1),
    ("in a call inside the condition", "if (valid(items[co_await index()])) co_return;", 1),
    ("in a braced list inside the condition", "if (valid({a, co_await b()})) co_return;", 1),
    ("in an aggregate inside the condition", "while (Options{co_await name()}.port) {}", 1),
    ("while", "while (auto next = co_await group.next()) all.push_back(*next);", 1),
    ("do while", "do {\n    ++n;\n} while (co_await more());", 3),
    ("for init", "for (auto i = co_await first(); i < 3; ++i) {}", 1),
    ("for condition", "for (int i = 0; co_await more(i); ++i) {}", 1),
    ("for step", "for (int i = 0; i < n; i = co_await next(i)) {}", 1),
    ("range for", "for (auto& item : co_await list()) use(item);", 1),
    ("switch", "switch (co_await kind()) {\ndefault:\n    break;\n}", 1),
    ("condition over several lines", "if (ready &&\n    !failed &&\n    co_await check(a,\n        b))\n    co_return;", 3),
    ("two awaits, one condition", "while (co_await a() &&\n       co_await b()) {}", 1),
    ("a test assertion", "EXPECT_EQ(co_await count(), 2);", 1),
    ("a test assertion over several lines", "ASSERT_TRUE(ready &&\n            co_await check());", 2),
    ("a predicate assertion", "EXPECT_PRED2(same, a, co_await b());", 1),
    ("a lambda body inside a test assertion", "EXPECT_EQ(run([&]() -> awaitable<void> { co_await x(); }), \"\");", None),
    ("a statement assertion", "EXPECT_THROW(co_await fail(), Error);\nASSERT_NO_THROW(co_await ok());", None),
    ("a name ending like an assertion", "MY_EXPECT_EQ(co_await count(), 2);", None),
    ("await in the body", "if (ready) co_await send(x);", None),
    ("await in a braced body", "while (!gate) {\n    co_await sleepFor(d);\n}", None),
    ("await in the body on the next line", "for (auto& f : flows)\n    co_await close(f);", None),
    ("await in a switch case", "switch (k) {\ncase 1:\n    co_await a();\n    break;\n}", None),
    ("named first", "auto ok = co_await ready();\nif (ok) co_return;", None),
    ("lambda body inside a condition", "if (run([&]() -> awaitable<void> { co_await x(); })) co_return;", None),
    ("plain lambda body inside a condition", "if (run([&] { co_await x(); })) co_return;", None),
    ("a name ending in a keyword", "notify_if(co_await ready());\nwait_for (co_await ready());", None),
    ("after a condition that holds a lambda", "if (std::ranges::any_of(v, [](int x) { return x > 0; })) co_await y();", None),
    ("in a string literal", 'if (name == "co_await x()") co_return;', None),
    ("in comments", "if (ready /* co_await more() */) co_return;\n// while (co_await more()) {}", None),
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

    def test_rules(self):
        for name, body, rule in RULE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "probe.cpp"), "w") as f:
                    f.write(TYPES + "awaitable<void> probe() {\n" + textwrap.indent(body, "    ") + "\n}\n")
                result = check(folder)
                self.assertEqual(result.returncode != 0, rule is not None, result.stdout)
                if rule:
                    line = TYPES.count("\n") + 2 + body.count("\n")
                    self.assertIn(f"probe.cpp:{line}: {rule}", result.stdout)
                    self.assertIn("in a statement of its own first", result.stdout)
                    self.assertEqual(result.stdout.count("\n"), 1, result.stdout)

    def test_conditions(self):
        for name, body, line in CONDITION_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "probe.cpp"), "w") as f:
                    f.write("awaitable<void> probe() {\n" + textwrap.indent(body, "    ") + "\n}\n")
                result = check(folder)
                self.assertEqual(result.returncode != 0, line is not None, result.stdout)
                if line:
                    self.assertIn(f"probe.cpp:{line + 1}: {CONDITION}; await into a named local", result.stdout)
                    self.assertEqual(result.stdout.count("\n"), 1, result.stdout)

    def test_the_tree_passes(self):
        result = subprocess.run([sys.executable, CHECKER], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
