/*
 * Tests how the script run by an interpreter is found from its command line. `findScript` walks
 * the arguments with the option table of the interpreter, `classifyOption` says what each option
 * does to the next argument, and `resolve` turns the script into a full path using the working
 * directory.
 */
#include "extension/identity/InterpreterScript.h"
#include "platform/foundation/StandardizedPath.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// A bare word counts as a script by its extension or by containing a slash: `bin/tool` is taken,
// `tool` is not. Inline code, a module or an unknown option ends the search without a result. Ruby
// has no option table, so `-w` already ends it, though a plain `script.rb` is found.
TEST(InterpreterScriptTable, FindsTheScriptAmongTheArguments) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> script;
    };
    const Case cases[] = {
        {{"python3", "-u", "-W", "ignore", "./a.py"}, "./a.py"},
        {{"python3", "-Wignore", "a.py"}, "a.py"},
        {{"python3", "-bu", "x.py"}, "x.py"},
        {{"python3", "-c", "print(1)"}, std::nullopt},
        {{"python3", "-m", "pip"}, std::nullopt},
        {{"python3", "-Z", "x.py"}, std::nullopt},
        {{"python3", "-"}, std::nullopt},
        {{"python3", "-W"}, std::nullopt},
        {{"python3", "--", "x.py"}, "x.py"},
        {{"python3", "--version"}, std::nullopt},
        {{"/usr/bin/python3.11", "tool.py"}, "tool.py"},
        {{"Python", "tool.py"}, "tool.py"},
        {{"node", "-e", "code"}, std::nullopt},
        {{"node", "-p", "code"}, std::nullopt},
        {{"node", "-r", "dotenv/config", "app.js"}, "app.js"},
        {{"node", "-ci", "app.js"}, std::nullopt},
        {{"ruby", "script.rb"}, "script.rb"},
        {{"ruby", "-w", "script.rb"}, std::nullopt},
        {{"python3", "FOO=1", "x.py"}, std::nullopt},
        {{"python3", "Foo=1.py"}, "Foo=1.py"},
        {{"python3", "tool"}, std::nullopt},
        {{"python3", "bin/tool"}, "bin/tool"},
        {{"python3", "RUN.PY"}, "RUN.PY"},
        {{"python3", "../up/x"}, "../up/x"},
        {{"python3"}, std::nullopt},
        {{"perl", "-e", "1"}, std::nullopt},
        {{"python3", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets show where each argument ends, so an empty one is visible in a failure
        // message.
        std::string joined;
        for (const auto& a : c.arguments) joined += "[" + a + "]";
        EXPECT_EQ(InterpreterScript::findScript(c.arguments), c.script) << joined;
    }
}

TEST(InterpreterScriptTable, OptionSteps) {
    const auto* python = InterpreterScript::optionTable("/usr/bin/python3");
    const auto* node = InterpreterScript::optionTable("node");
    // An assertion rather than an expectation, because both tables are dereferenced below.
    ASSERT_TRUE(python && node);
    EXPECT_EQ(InterpreterScript::optionTable("ruby"), nullptr);
    EXPECT_EQ(InterpreterScript::optionTable("zsh"), nullptr);
    using S = InterpreterScript::OptionStep;
    // Options come without their dash, and Python letters are read left to right: in `uW` the
    // value is the next argument, in `Wx` the rest is the value, and `uc` reaches inline code.
    EXPECT_EQ(InterpreterScript::classifyOption("", *python), S::consumed);
    EXPECT_EQ(InterpreterScript::classifyOption("uW", *python), S::valueFollows);
    EXPECT_EQ(InterpreterScript::classifyOption("Wx", *python), S::consumed);
    EXPECT_EQ(InterpreterScript::classifyOption("uc", *python), S::inlineCode);
    EXPECT_EQ(InterpreterScript::classifyOption("uZ", *python), S::unrecognised);
    EXPECT_EQ(InterpreterScript::classifyOption("", *node), S::unrecognised);
    EXPECT_EQ(InterpreterScript::classifyOption("r", *node), S::valueFollows);
}

// Only an absolute working directory is joined; with `rel` or none the script stays relative.
TEST(InterpreterScriptTable, ResolvesAgainstTheWorkingDirectory) {
    EXPECT_EQ(InterpreterScript::resolve("a.py", std::string("/Users/me")), "/Users/me/a.py");
    EXPECT_EQ(InterpreterScript::resolve("./tool.py", std::string("/Users/me/proj/")), "/Users/me/proj/tool.py");
    EXPECT_EQ(InterpreterScript::resolve("../x.py", std::string("/a/b")), "/a/x.py");
    EXPECT_EQ(InterpreterScript::resolve("a.py", std::nullopt), "a.py");
    EXPECT_EQ(InterpreterScript::resolve("a.py", std::string("rel")), "a.py");
    EXPECT_EQ(InterpreterScript::resolve("/Users/me/./a.py", std::nullopt), "/Users/me/a.py");
    EXPECT_EQ(standardizedPath("//usr///bin/../lib/"), "/usr/lib");
    // Going up from the root stays at the root, while a leading `..` in a relative path is kept,
    // having nothing to cancel.
    EXPECT_EQ(standardizedPath("/.."), "/");
    EXPECT_EQ(standardizedPath("../a/./b"), "../a/b");
}

} // namespace
} // namespace muvelo
