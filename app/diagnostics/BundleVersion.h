#pragma once

// The version of an application bundle as its property list on disk says, not as the running process
// read it at launch: a bundle replaced while the app runs reports its new version.

#include <optional>
#include <string>

namespace muvelo {

// "short (build)" when both are set and differ, the short version alone when they are equal, the
// build alone without a short version; none when "Contents/Info.plist" below `bundleFolder` is missing,
// unreadable or not a dictionary.
std::optional<std::string> bundleVersionText(const std::string& bundleFolder);

} // namespace muvelo
