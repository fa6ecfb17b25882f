#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace muvelo::platform::net {

// DNS codes the connection reports (the platform's DNS service error numbers).
namespace dnscode {
inline constexpr int32_t unknown = -65537;
inline constexpr int32_t noSuchRecord = -65554;  // EAI_NONAME, EAI_NODATA
inline constexpr int32_t timeout = -65568;       // EAI_AGAIN
}  // namespace dnscode

// An error of the network stand-in: a Linux errno, a DNS code or a TLS status (tls/TLSStatus.h).
struct NWError {
    enum class Domain { posix, dns, tls };
    Domain domain = Domain::posix;
    int32_t code = 0;

    static NWError posix(int32_t errnoValue) { return {Domain::posix, errnoValue}; }
    static NWError dns(int32_t dnsCode) { return {Domain::dns, dnsCode}; }
    static NWError tls(int32_t status) { return {Domain::tls, status}; }

    bool isPOSIX(int32_t errnoValue) const { return domain == Domain::posix && code == errnoValue; }
    // ENETDOWN or ENETUNREACH: the interface the connection needs has gone.
    bool isInterfaceGone() const;

    // The platform's description: "POSIXErrorCode(rawValue: 111): Connection refused",
    // "-65554: Name or service not known", "-9808: bad certificate format ...".
    std::string description() const;
    // One lower-case line: "connection refused", "the proxy host could not be resolved",
    // "TLS error -9808 (the server's certificate did not pass verification)".
    std::string readableText() const;

    friend bool operator==(const NWError&, const NWError&) = default;
};

// Thrown where an NWError leaves an awaitable helper.
class NWErrorException : public Error {
public:
    explicit NWErrorException(NWError e) : Error(e.description()), error(e) {}
    NWError error;
};

// The symbol of a Linux errno value ("ECONNREFUSED"); empty for a value without one.
std::string_view posixErrorName(int32_t errnoValue);
// The Linux errno value of a symbol; none for an unknown symbol.
std::optional<int32_t> posixErrorCode(std::string_view name);

}  // namespace muvelo::platform::net
