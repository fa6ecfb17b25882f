#pragma once

// A one-line readable text for any error, in one style (lower-case fragments, numbers in decimal);
// never fails.

#include "platform/net/NWError.h"

#include <exception>
#include <optional>
#include <string>

namespace muvelo {

// The network platform's form of an error: itself, or the POSIX case of a POSIX error; else none.
std::optional<platform::net::NWError> nwErrorFromError(const std::exception& error);

// The network platform's readable text when the error has that form ("connection refused", "the
// proxy host could not be resolved", "TLS error -9808 (the server's certificate did not pass
// verification)"); else its description; else its domain, " error " and its code.
std::string readableErrorText(const std::exception& error);
// For an error caught as anything at all.
std::string readableErrorText(const std::exception_ptr& error);

} // namespace muvelo
