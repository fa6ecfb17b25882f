#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace muvelo {

// Program names of script interpreters: "node", "python3", "ruby", "perl", "java", "php", "deno",
// "bun", "ts-node".
const std::unordered_set<std::string>& interpreterNames();
// Bundle identifiers of interpreter apps: "org.python.python".
const std::unordered_set<std::string>& interpreterBundleIdentifiers();

// The interpreter a program name stands for, lower-cased: "python" and any name beginning
// "python3" (any letter case) give "python3"; a name of the set gives itself; otherwise none.
std::optional<std::string> normalizedInterpreterName(std::string_view name);

// True for a name that normalizedInterpreterName recognises, or whose part before the first "-" it
// recognises (a versioned name such as "node-18").
bool isInterpreterName(std::string_view name);

} // namespace muvelo
