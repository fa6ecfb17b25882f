#pragma once

#include <string_view>

namespace muvelo::platform::runtime {

// Where the runtime reports misuse it survives (a continuation resumed twice or dropped without a
// resume). Whoever owns logging installs a reporter that writes a fault line; without one the line
// goes to stderr. The reporter may be called from any thread and must not throw.
using FaultReporter = void (*)(std::string_view line);

// Installs `reporter` (nullptr: back to stderr) and returns the previous one.
FaultReporter setFaultReporter(FaultReporter reporter) noexcept;

void reportFault(std::string_view line) noexcept;

} // namespace muvelo::platform::runtime
