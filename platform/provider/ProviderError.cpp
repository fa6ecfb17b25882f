#include "platform/provider/ProviderError.h"

#include <cstring>

namespace muvelo::platform::provider {

ProviderError::ProviderError(std::string domain, std::int64_t code, std::string description)
    : Error(std::move(description)), domain_(std::move(domain)), code_(code) {}

ProviderError ProviderError::posix(int errnoValue) {
    return ProviderError(errorDomain::posix, errnoValue, std::strerror(errnoValue));
}

ProviderError flowError(FlowErrorCode code) {
    const char* text = "The flow failed";
    switch (code) {
    case FlowErrorCode::notConnected: text = "The flow is not connected"; break;
    case FlowErrorCode::peerReset: text = "The peer closed the flow"; break;
    case FlowErrorCode::hostUnreachable: text = "The remote host is unreachable"; break;
    case FlowErrorCode::invalidArgument: text = "An invalid argument was given to the flow"; break;
    case FlowErrorCode::aborted: text = "The flow was aborted"; break;
    case FlowErrorCode::refused: text = "The connection was refused"; break;
    case FlowErrorCode::timedOut: text = "The flow timed out"; break;
    case FlowErrorCode::internal: text = "An internal error occurred in the flow"; break;
    case FlowErrorCode::datagramTooLarge: text = "The datagram is too large"; break;
    case FlowErrorCode::readAlreadyPending: text = "A read is already pending on the flow"; break;
    }
    return ProviderError(errorDomain::appProxyFlow, static_cast<std::int64_t>(code), text);
}

ProviderError tunnelProviderError(TunnelProviderErrorCode code, std::string description) {
    return ProviderError(errorDomain::tunnelProvider, static_cast<std::int64_t>(code), std::move(description));
}

ProviderError vpnError(VPNErrorCode code) {
    const char* text = "The VPN configuration failed";
    switch (code) {
    case VPNErrorCode::configurationInvalid: text = "The VPN configuration is invalid"; break;
    case VPNErrorCode::configurationDisabled: text = "The VPN configuration is disabled"; break;
    case VPNErrorCode::connectionFailed: text = "The connection to the extension failed"; break;
    case VPNErrorCode::configurationStale: text = "The VPN configuration is stale"; break;
    case VPNErrorCode::configurationReadWriteFailed: text = "The VPN configuration could not be read or written"; break;
    case VPNErrorCode::configurationUnknown: text = "The VPN configuration is unknown"; break;
    }
    return ProviderError(errorDomain::vpn, static_cast<std::int64_t>(code), text);
}

ProviderError filterError(FilterErrorCode code) {
    const char* text = "The filter configuration failed";
    switch (code) {
    case FilterErrorCode::configurationInvalid: text = "The filter configuration is invalid"; break;
    case FilterErrorCode::configurationDisabled: text = "The filter configuration is disabled"; break;
    case FilterErrorCode::configurationStale: text = "The filter configuration is stale"; break;
    case FilterErrorCode::configurationCannotBeRemoved: text = "The filter configuration cannot be removed"; break;
    case FilterErrorCode::configurationPermissionDenied: text = "Permission to change the filter configuration was denied"; break;
    case FilterErrorCode::configurationInternalError: text = "An internal error occurred in the filter configuration"; break;
    }
    return ProviderError(errorDomain::filter, static_cast<std::int64_t>(code), text);
}

ProviderError pluginFailedError() {
    return ProviderError(errorDomain::vpnConnection, vpnConnectionPluginFailed, "The VPN plugin failed");
}

} // namespace muvelo::platform::provider
