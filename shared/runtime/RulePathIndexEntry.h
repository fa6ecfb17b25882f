#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

// One entry of the rule store's index of rule paths: a path a rule names, and the bundle identifier
// under which that rule is filed.
struct RulePathIndexEntry {
    std::string path;
    std::string parentBundleID;

    // The first entry whose path is `path` itself or a directory that contains it ("/A/X.app" covers
    // "/A/X.app/Contents/MacOS/X" but not "/A/X.app2"); none when no entry covers it.
    static std::optional<RulePathIndexEntry> firstCovering(std::string_view path,
                                                           std::span<const RulePathIndexEntry> entries);

    friend bool operator==(const RulePathIndexEntry&, const RulePathIndexEntry&) = default;
};

} // namespace muvelo
