#include "shared/runtime/InterpreterNames.h"

#include <algorithm>

namespace muvelo {

const std::unordered_set<std::string>& interpreterNames() {
    static const auto* names = new std::unordered_set<std::string>{"node", "python3", "ruby", "perl", "java",
                                                                    "php",  "deno",    "bun",  "ts-node"};
    return *names;
}

const std::unordered_set<std::string>& interpreterBundleIdentifiers() {
    static const auto* identifiers = new std::unordered_set<std::string>{"org.python.python"};
    return *identifiers;
}

std::optional<std::string> normalizedInterpreterName(std::string_view name) {
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (lowered == "python" || lowered.starts_with("python3")) {
        return "python3";
    }
    if (interpreterNames().contains(lowered)) {
        return lowered;
    }
    return std::nullopt;
}

bool isInterpreterName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    if (normalizedInterpreterName(name)) {
        return true;
    }
    const std::size_t hyphen = name.find('-');
    return hyphen != std::string_view::npos && normalizedInterpreterName(name.substr(0, hyphen)).has_value();
}

} // namespace muvelo
