#pragma once

#include "platform/system/ProcessInfo.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace muvelo::platform::system::detail {

// The whole file (at most `limit` bytes), or the open/read errno.
ProcessResult<std::string> readFile(const std::string& path, std::size_t limit = 16u << 20);
// A symbolic link's target (at most `limit` bytes; longer gives ENAMETOOLONG), or the errno.
ProcessResult<std::string> readLink(const std::string& path, std::size_t limit = 4096);

// A decimal number that is the whole text.
template <class T>
bool parseDecimal(std::string_view text, T& out);

// The fields of /proc/<pid>/stat after the command name (field 3 onwards), split at spaces.
std::vector<std::string_view> statFieldsAfterName(std::string_view stat);

// The number after "<key>:" on the line that starts with it; `index` picks among several numbers.
std::optional<std::uint64_t> statusNumber(std::string_view status, std::string_view key, std::size_t index = 0);

} // namespace muvelo::platform::system::detail
