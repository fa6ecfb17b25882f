#include "app/extension/BundleVersion.h"

#include "platform/system/FileRead.h"
#include "platform/system/PropertyList.h"

namespace muvelo {

namespace {

// A program larger than this is not one of ours.
constexpr std::size_t largestProgram = 512u << 20;
constexpr std::size_t longestVersion = 64;

std::optional<std::string> programMarkedVersion(const std::string& program) {
    const auto content = platform::system::readFile(program, largestProgram);
    if (!content) return std::nullopt;
    const std::string& bytes = *content.value;
    for (std::size_t at = bytes.find(programVersionMarker); at != std::string::npos;
         at = bytes.find(programVersionMarker, at + 1)) {
        const std::size_t start = at + programVersionMarker.size();
        const std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos || end == start || end - start > longestVersion) continue;
        return bytes.substr(start, end - start);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> bundleVersionText(const std::string& location) {
    if (!platform::system::isFolder(location)) return programMarkedVersion(location);
    const auto information = platform::system::PropertyList::readFile(location + "/Contents/Info.plist");
    if (!information) return std::nullopt;
    const auto take = [&](const char* key) -> std::optional<std::string> {
        const auto found = information->find(key);
        if (found == information->end()) return std::nullopt;
        return found->second;
    };
    const std::optional<std::string> shortVersion = take("CFBundleShortVersionString");
    const std::optional<std::string> build = take("CFBundleVersion");
    if (!shortVersion) return build;
    if (build && *build != *shortVersion) return *shortVersion + " (" + *build + ")";
    return shortVersion;
}

} // namespace muvelo
