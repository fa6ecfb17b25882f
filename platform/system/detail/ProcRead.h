#pragma once

#include "platform/system/FileRead.h"
#include "platform/system/ProcessInfo.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace muvelo::platform::system::detail {

// A decimal number that is the whole text.
template <class T>
bool parseDecimal(std::string_view text, T& out);

// The fields of /proc/<pid>/stat after the command name (field 3 onwards), split at spaces.
std::vector<std::string_view> statFieldsAfterName(std::string_view stat);

// The number after "<key>:" on the line that starts with it; `index` picks among several numbers.
std::optional<std::uint64_t> statusNumber(std::string_view status, std::string_view key, std::size_t index = 0);

} // namespace muvelo::platform::system::detail
