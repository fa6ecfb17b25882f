#pragma once

// A script's identifier read back: the interpreter it runs in ("python3:/path/to/tool.py"), its path,
// the name a user knows it by (its project folder's name when the file is a generic "main" or
// "index") and the interpreter's display name.

#include <optional>
#include <string>

namespace muvelo {

struct SharedBinaryIdentifier {
    std::string runtime;    // before the first ":", as written
    std::string scriptPath; // after it
    std::string friendlyName;
    std::string runtimeLabel;

    // None without a ":", for a runtime the interpreter names do not know, or for a path that begins
    // neither with "/" nor with "./".
    static std::optional<SharedBinaryIdentifier> parse(const std::string& identifier);
    // The script's display name (friendlyName of a parsed identifier).
    static std::string friendlyNameFor(const std::string& scriptPath);
    // "Node", "Python", ... by the runtime as written; else each word capitalised.
    static std::string runtimeLabelFor(const std::string& runtime);

    friend bool operator==(const SharedBinaryIdentifier&, const SharedBinaryIdentifier&) = default;
};

} // namespace muvelo
