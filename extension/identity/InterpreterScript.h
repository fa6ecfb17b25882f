#pragma once

// The script an interpreter process runs, found among its arguments and made absolute; and how a
// rule covers a script path.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct InterpreterScript {
    enum class Match { none, exact, under };

    struct OptionTable {
        std::set<char> flags;
        std::set<char> valued;
        std::set<char> terminators;
        bool allowsClusters = false;
    };

    enum class OptionStep { consumed, valueFollows, inlineCode, unrecognised };

    // py, js, mjs, cjs, ts, rb, pl, php, jar (compared lower-cased).
    static const std::set<std::string>& scriptExtensions();

    // The script argument as written, or none.
    static std::optional<std::string> findScript(const std::vector<std::string>& arguments);
    // Absolute and standardised when the script or the working directory is absolute; else unchanged.
    static std::string resolve(std::string_view script, const std::optional<std::string>& workingDirectory);
    // The python3 or node table by the executable's name; none for any other.
    static const OptionTable* optionTable(std::string_view executable);
    static OptionStep classifyOption(std::string_view text, const OptionTable& table);
};

} // namespace muvelo
