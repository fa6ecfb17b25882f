#pragma once

// The version of an installed copy of the app as it is on disk, not as the running process read it at
// launch: a copy replaced while the app runs reports its new version.

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// What a program of this app carries of its version: this prefix, the version, a NUL.
inline constexpr std::string_view programVersionMarker = "MUVELO-APP-VERSION=";

// For a bundle folder, "Contents/Info.plist": "short (build)" when both are set and differ, the short
// version alone when they are equal, the build alone without a short version. For a program file, the
// version its marker carries. None when neither reads (a missing or unreadable file, a property list
// that is not a dictionary, a program without a marker).
std::optional<std::string> bundleVersionText(const std::string& location);

} // namespace muvelo
