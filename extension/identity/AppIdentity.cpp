/*
 * Turns identity records into the texts used for logging and rule lookups, reading the record's
 * own fields and changing nothing.
 */
#include "extension/identity/AppIdentity.h"

#include "shared/runtime/InterpreterNames.h"

#include <string_view>

namespace muvelo {

namespace {

// Trailing slashes go first, so "/opt/tool/" gives "tool"; "/" stays "/" and an empty path stays
// empty.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

} // namespace

std::string HostIdentity::withFurtherHosts() const {
    std::string text = bundleID;
    for (const auto& further : furtherHosts) {
        text += '>';
        text += further.bundleID;
    }
    return text;
}

std::string AppIdentity::label() const {
    if (scriptPath) {
        std::string_view program = lastPathComponent(executablePath);
        std::string interpreter = normalizedInterpreterName(program).value_or(std::string(program));
        return interpreter + ":" + *scriptPath;
    }
    // An identifier that is present but empty counts as missing, so the label falls through to the
    // next choice.
    if (bundleID && !bundleID->empty()) return *bundleID;
    if (signingIdentifier && !signingIdentifier->empty()) return *signingIdentifier;
    return std::string(lastPathComponent(executablePath));
}

} // namespace muvelo
