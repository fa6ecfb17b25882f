#include "shared/runtime/RulePathIndexEntry.h"

namespace muvelo {
namespace {

bool covers(std::string_view entryPath, std::string_view path) {
    if (path == entryPath) {
        return true;
    }
    if (entryPath.ends_with('/')) {
        return path.starts_with(entryPath);
    }
    return path.size() > entryPath.size() && path.starts_with(entryPath) && path[entryPath.size()] == '/';
}

} // namespace

std::optional<RulePathIndexEntry> RulePathIndexEntry::firstCovering(std::string_view path,
                                                                    std::span<const RulePathIndexEntry> entries) {
    for (const auto& entry : entries) {
        if (covers(entry.path, path)) {
            return entry;
        }
    }
    return std::nullopt;
}

} // namespace muvelo
