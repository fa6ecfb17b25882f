#pragma once

#include <string>
#include <string_view>

namespace muvelo::platform::system {

// Appends `bytes` to the file at `path`, which must exist and not be a symbolic link; false when it
// could not be opened or written whole.
bool appendToExistingFile(const std::string& path, std::string_view bytes);

} // namespace muvelo::platform::system
