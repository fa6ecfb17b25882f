/*
 * Works out which script file an interpreter was started with, from its argument list alone.
 * findScript walks the arguments after the executable, using optionTable and classifyOption to
 * step over options and their values, and the first argument that is not an option settles the
 * answer. Whatever it can't interpret ends the search with no script rather than a guess. resolve
 * is a separate step that turns the argument as written into a path, and nothing here touches the
 * file system.
 */
#include "extension/identity/InterpreterScript.h"

#include "platform/foundation/StandardizedPath.h"
#include "shared/runtime/InterpreterNames.h"

#include <cctype>
#include <vector>

namespace muvelo {

namespace {

std::string interpreterLowered(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The extension of the last path component ("" when none), as the platform's pathExtension gives it.
std::string_view interpreterPathExtension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A leading or trailing dot gives no extension: \".profile\" and \"tool.\" yield none, while
    // \"a.tar.gz\" yields \"gz\".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

// ^[A-Z_][A-Z0-9_]*=.*
bool interpreterIsAssignment(std::string_view argument) {
    const auto eq = argument.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = argument[i];
        // Only upper-case names count, and a digit can't come first: \"A1=x\" is an assignment,
        // \"1A=x\" and \"a=x\" are not.
        const bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::set<char> interpreterLetters(std::string_view letters) { return std::set<char>(letters.begin(), letters.end()); }

} // namespace

const std::set<std::string>& InterpreterScript::scriptExtensions() {
    static const std::set<std::string> extensions = {"py", "js", "mjs", "cjs", "ts", "rb", "pl", "php", "jar"};
    return extensions;
}

const InterpreterScript::OptionTable* InterpreterScript::optionTable(std::string_view executable) {
    static const OptionTable python{interpreterLetters("bBdEhiIOPqsSuvVx"), interpreterLetters("WX"),
                                    interpreterLetters("cm"), true};
    static const OptionTable node{interpreterLetters("chiv"), interpreterLetters("rC"), interpreterLetters("ep"), false};
    const auto slash = executable.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
    // The tables are function statics, so the returned pointer stays valid for the rest of the
    // process.
    const auto normalized = normalizedInterpreterName(name);
    if (!normalized) return nullptr;
    if (*normalized == "python3") return &python;
    if (*normalized == "node") return &node;
    return nullptr;
}

// Takes the option without its dash and reads it letter by letter. With the python table, \"uW\"
// ends in a valued letter, so the next argument is its value; \"Wignore\" carries its value inline
// and is consumed; \"uc\" reaches a terminator and means inline code. The node table takes single
// letters only, so \"rx\" is unrecognised.
InterpreterScript::OptionStep InterpreterScript::classifyOption(std::string_view text, const OptionTable& table) {
    if (!table.allowsClusters && text.size() != 1) return OptionStep::unrecognised;
    if (text.empty()) return OptionStep::consumed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (table.terminators.contains(c)) return OptionStep::inlineCode;
        if (table.valued.contains(c)) return i + 1 == text.size() ? OptionStep::valueFollows : OptionStep::consumed;
        if (!table.flags.contains(c)) return OptionStep::unrecognised;
    }
    return OptionStep::consumed;
}

std::optional<std::string> InterpreterScript::findScript(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return std::nullopt;
    const OptionTable* table = optionTable(arguments.front());
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.starts_with("--")) continue;
        if (argument.starts_with("-") && argument.size() > 1) {
            // Without a table there is no telling whether the option takes a value, so the next
            // argument might be mistaken for the script.
            if (table == nullptr) return std::nullopt;
            switch (classifyOption(std::string_view(argument).substr(1), *table)) {
            case OptionStep::consumed: continue;
            case OptionStep::valueFollows:
                if (i + 1 >= arguments.size()) return std::nullopt;
                // Steps over the option's value; the loop's own increment then moves to the
                // argument after it.
                ++i;
                continue;
            case OptionStep::inlineCode:
            case OptionStep::unrecognised: return std::nullopt;
            }
        }
        // This must come before the slash test, or an argument such as \"HOME=/tmp\" would be
        // returned as a script path.
        if (interpreterIsAssignment(argument)) return std::nullopt;
        if (argument.starts_with("/") || argument.starts_with("./") || argument.starts_with("../") ||
            argument.find('/') != std::string::npos)
            return argument;
        // A bare name counts only with a known extension: \"tool.py\" and \"TOOL.PY\" are
        // returned, while \"tool\" or a lone \"-\" gives none.
        if (scriptExtensions().contains(interpreterLowered(interpreterPathExtension(argument)))) return argument;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string InterpreterScript::resolve(std::string_view script, const std::optional<std::string>& workingDirectory) {
    if (script.starts_with("/")) return standardizedPath(script);
    if (workingDirectory && workingDirectory->starts_with("/")) {
        std::string joined = *workingDirectory;
        // Avoids a doubled slash when the directory already ends in one: \"/srv\" and \"/srv/\"
        // both lead to \"/srv/tool.py\".
        if (!joined.ends_with("/")) joined += '/';
        joined += script;
        return standardizedPath(joined);
    }
    return std::string(script);
}

} // namespace muvelo
