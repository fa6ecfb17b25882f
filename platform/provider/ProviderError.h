#pragma once

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo::platform::provider {

// Error domains of the provider interfaces.
namespace errorDomain {
inline constexpr const char* posix = "NSPOSIXErrorDomain";
inline constexpr const char* appProxyFlow = "NEAppProxyFlowErrorDomain";
inline constexpr const char* tunnelProvider = "NETunnelProviderErrorDomain";
inline constexpr const char* vpn = "NEVPNErrorDomain";
inline constexpr const char* vpnConnection = "NEVPNConnectionErrorDomain";
inline constexpr const char* filter = "NEFilterErrorDomain";
inline constexpr const char* systemExtension = "OSSystemExtensionErrorDomain";
inline constexpr const char* muvelo = "com.ravik.Muvelo";
} // namespace errorDomain

// An error as the provider interfaces report it: a domain, a code and a readable text. Callers
// classify by domain and code, never by text. POSIX codes are Linux errno values.
class ProviderError : public Error {
public:
    ProviderError(std::string domain, std::int64_t code, std::string description);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    bool is(const char* domain, std::int64_t code) const noexcept { return domain_ == domain && code_ == code; }

    // NSPOSIXErrorDomain with the errno and its text.
    static ProviderError posix(int errnoValue);

    friend bool operator==(const ProviderError& a, const ProviderError& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description() == b.description();
    }

private:
    std::string domain_;
    std::int64_t code_;
};

// Errors of app flows, in NEAppProxyFlowErrorDomain.
enum class FlowErrorCode : std::int64_t {
    notConnected = 1,
    peerReset = 2,
    hostUnreachable = 3,
    invalidArgument = 4,
    aborted = 5,
    refused = 6,
    timedOut = 7,
    internal = 8,
    datagramTooLarge = 9,
    readAlreadyPending = 10,
};
ProviderError flowError(FlowErrorCode code);

// Errors of the tunnel's network settings, in NETunnelProviderErrorDomain.
enum class TunnelProviderErrorCode : std::int64_t { networkSettingsInvalid = 1, networkSettingsCanceled = 2, networkSettingsFailed = 3 };
ProviderError tunnelProviderError(TunnelProviderErrorCode code, std::string description);

// Errors of the managers, in NEVPNErrorDomain.
enum class VPNErrorCode : std::int64_t {
    configurationInvalid = 1,
    configurationDisabled = 2,
    connectionFailed = 3,
    configurationStale = 4,
    configurationReadWriteFailed = 5,
    configurationUnknown = 6,
};
ProviderError vpnError(VPNErrorCode code);

// Errors of the filter manager, in NEFilterErrorDomain.
enum class FilterErrorCode : std::int64_t {
    configurationInvalid = 1,
    configurationDisabled = 2,
    configurationStale = 3,
    configurationCannotBeRemoved = 4,
    configurationPermissionDenied = 5,
    configurationInternalError = 6,
};
ProviderError filterError(FilterErrorCode code);

// The tunnel's provider went away while it ran, in NEVPNConnectionErrorDomain.
inline constexpr std::int64_t vpnConnectionPluginFailed = 12;
ProviderError pluginFailedError();

} // namespace muvelo::platform::provider
