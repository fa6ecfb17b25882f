#pragma once

// A one-line readable text for any error; never fails.

#include <exception>
#include <string>

namespace muvelo {

// The error's user-facing description (what()), or "unknown error" when it has none.
std::string readableErrorText(const std::exception& error);
// For an error caught as anything at all.
std::string readableErrorText(const std::exception_ptr& error);

} // namespace muvelo
