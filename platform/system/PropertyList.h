#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::system {

// The string values of a property list's top-level dictionary (XML "plist" or binary "bplist00"):
// enough for a bundle's information dictionary. Other kinds of values are passed over. Bounded: at
// most 1 MiB of input, 64 levels of nesting and 4096 top-level entries; anything beyond, or a
// malformed file, gives none.
class PropertyList {
public:
    static constexpr std::size_t maxSize = 1u << 20;
    static constexpr int maxDepth = 64;
    static constexpr std::size_t maxEntries = 4096;

    static std::optional<std::map<std::string, std::string>> readTopLevelStrings(std::string_view bytes);
    // The file read whole (at most maxSize bytes).
    static std::optional<std::map<std::string, std::string>> readFile(const std::string& path);
};

} // namespace muvelo::platform::system
