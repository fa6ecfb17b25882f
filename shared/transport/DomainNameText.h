#pragma once

// The extension's tests for a usable domain name and for an IP address text.

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// The text when it is 1 to 253 bytes of ASCII letters, digits, ".", "-" and "_" and not an IP address
// literal; else none. Labels and the placement of dots are not checked.
std::optional<std::string> validatedDomainName(std::string_view name);

// A dotted IPv4 address or an IPv6 address as inet_pton reads them (no brackets, no zone).
bool isIPAddressLiteral(std::string_view text);

} // namespace muvelo
