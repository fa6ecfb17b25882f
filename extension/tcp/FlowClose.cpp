#include "extension/tcp/FlowClose.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/tcp/AppFlowIO.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/network/OutboundInterfaceError.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

namespace muvelo {

FlowCloseReason::ConnectFailure connectFailureOf(std::exception_ptr error) {
    if (!error) {
        return FlowCloseReason::ConnectFailure::refused;
    }
    try {
        std::rethrow_exception(error);
    } catch (const OutboundInterfaceError&) {
        return FlowCloseReason::ConnectFailure::interfaceUnavailable;
    } catch (const ProxyConnectorError& e) {
        return e.errorCase() == ProxyConnectorError::Case::timeout ? FlowCloseReason::ConnectFailure::timedOut
                                                                  : FlowCloseReason::ConnectFailure::refused;
    } catch (...) {
        return FlowCloseReason::ConnectFailure::refused;
    }
}

std::string flowErrorText(std::exception_ptr error) {
    // A platform error's own description is its code's debugging form ("POSIXErrorCode(rawValue: 111)").
    return readableErrorText(error);
}

std::optional<platform::provider::ProviderError> flowCloseError(FlowCloseReason reason) {
    if (auto code = reason.posixError()) {
        return platform::provider::ProviderError::posix(*code);
    }
    return std::nullopt;
}

void closeFlow(platform::provider::AppProxyFlow& flow, FlowCloseReason reason) {
    const auto error = flowCloseError(reason);
    flow.closeRead(error);
    flow.closeWrite(error);
}

void closeFlowExplaining(platform::provider::AppProxyTCPFlow& flow, FlowCloseReason reason, std::string why) {
    flow.explainRefusal({reason.kind == FlowCloseReason::Kind::refused, std::move(why)});
    closeFlow(flow, reason);
}

Bytes inboundRefusal(const InboundProxyRequest& request, FlowCloseReason reason) {
    using Kind = FlowCloseReason::Kind;
    using Failure = FlowCloseReason::ConnectFailure;
    const bool connectFailed = reason.kind == Kind::couldNotConnect;
    if (request.kind == InboundProxyRequest::Kind::socks5Connect) {
        // RFC 1928 reply codes: not allowed by ruleset, TTL expired, host unreachable, connection
        // refused, general failure.
        std::uint8_t code = 0x01;
        if (reason.kind == Kind::refused) code = 0x02;
        if (connectFailed) code = reason.connectFailure == Failure::timedOut               ? 0x06
                                  : reason.connectFailure == Failure::interfaceUnavailable ? 0x04
                                                                                    : 0x05;
        return InboundProxyRequest::socks5Reply(code);
    }
    if (reason.kind == Kind::refused) return InboundProxyRequest::httpRefusal("403 Forbidden");
    const bool timedOut = connectFailed && reason.connectFailure == Failure::timedOut;
    return InboundProxyRequest::httpRefusal(timedOut ? "504 Gateway Timeout" : "502 Bad Gateway");
}

asio::awaitable<void> closeAnsweringHandshake(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                              FlowCloseReason reason, std::optional<InboundProxyRequest> request,
                                              std::string why) {
    if (request) {
        bool written = true;
        try {
            Bytes refusal = inboundRefusal(*request, reason);
            co_await writeAppFlow(flow, std::move(refusal));
        } catch (const std::exception&) {
            written = false;
        }
        if (written) {
            // The refusal is the answer: the app reads it and then the end of the stream.
            flow->closeRead(std::nullopt);
            flow->closeWrite(std::nullopt);
        } else {
            // Without its refusal the app is told the reason by the close itself.
            closeFlow(*flow, reason);
        }
        co_return;
    }
    closeFlowExplaining(*flow, reason, std::move(why));
}

bool isPeerClosedError(const std::exception& error) {
    // Judged by the flow's own error domain and code: an error text may be translated, and a reset
    // met on the way to a proxy is the upstream's failure whatever its text says.
    namespace provider = platform::provider;
    auto* flowError = dynamic_cast<const provider::ProviderError*>(&error);
    return flowError &&
           (flowError->is(provider::errorDomain::appProxyFlow, static_cast<std::int64_t>(provider::FlowErrorCode::peerReset)) ||
            flowError->is(provider::errorDomain::appProxyFlow, static_cast<std::int64_t>(provider::FlowErrorCode::aborted)));
}

} // namespace muvelo
