/*
 * Reads the bundle's property list from disk on each call and joins its two version entries into
 * one text.
 */
#include "app/diagnostics/BundleVersion.h"

#include "platform/system/PropertyList.h"

namespace muvelo {

std::optional<std::string> bundleVersionText(const std::string& bundleFolder) {
    const auto information = platform::system::PropertyList::readFile(bundleFolder + "/Contents/Info.plist");
    if (!information) return std::nullopt;
    // A missing key becomes none, which keeps it apart from a key with an empty value.
    const auto take = [&](const char* key) -> std::optional<std::string> {
        const auto found = information->find(key);
        if (found == information->end()) return std::nullopt;
        return found->second;
    };
    const std::optional<std::string> shortVersion = take("CFBundleShortVersionString");
    const std::optional<std::string> build = take("CFBundleVersion");
    // The build may be missing too, and then the result is none.
    if (!shortVersion) return build;
    // "2.1" with build "345" gives "2.1 (345)".
    if (build && *build != *shortVersion) return *shortVersion + " (" + *build + ")";
    return shortVersion;
}

} // namespace muvelo
