#include "extension/tcp/FlowClose.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/tcp/AppFlowIO.h"
#include "shared/network/OutboundInterfaceError.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

namespace muvelo {

FlowCloseReason::ConnectFailure FlowCloseReason::connectFailureOf(std::exception_ptr error) {
    if (!error) {
        return ConnectFailure::refused;
    }
    try {
        std::rethrow_exception(error);
    } catch (const OutboundInterfaceError&) {
        return ConnectFailure::interfaceUnavailable;
    } catch (const ProxyConnectorError& e) {
        return e.errorCase() == ProxyConnectorError::Case::timeout ? ConnectFailure::timedOut : ConnectFailure::refused;
    } catch (...) {
        return ConnectFailure::refused;
    }
}

std::optional<int> FlowCloseReason::posixCode() const {
    switch (kind) {
    case Kind::couldNotConnect:
        switch (failure) {
        case ConnectFailure::timedOut: return ETIMEDOUT;
        case ConnectFailure::interfaceUnavailable: return ENETUNREACH;
        case ConnectFailure::refused: return ECONNREFUSED;
        }
        return ECONNREFUSED;
    case Kind::finished: return std::nullopt;
    case Kind::upstreamBroke: return ECONNRESET;
    case Kind::aborted: return ECONNABORTED;
    case Kind::refused: return ECONNREFUSED;
    }
    return std::nullopt;
}

std::optional<platform::provider::ProviderError> FlowCloseReason::error() const {
    if (auto code = posixCode()) {
        return platform::provider::ProviderError::posix(*code);
    }
    return std::nullopt;
}

void closeFlow(platform::provider::AppProxyFlow& flow, FlowCloseReason reason) {
    const auto error = reason.error();
    flow.closeRead(error);
    flow.closeWrite(error);
}

Bytes inboundRefusal(const InboundProxyRequest& request, FlowCloseReason reason) {
    const bool timedOut = reason.kind == FlowCloseReason::Kind::couldNotConnect &&
                          reason.failure == FlowCloseReason::ConnectFailure::timedOut;
    const bool unreachable = reason.kind == FlowCloseReason::Kind::couldNotConnect &&
                             reason.failure == FlowCloseReason::ConnectFailure::interfaceUnavailable;
    if (request.kind == InboundProxyRequest::Kind::socks5Connect) {
        // Network unreachable, TTL expired, connection refused.
        return InboundProxyRequest::socks5Reply(unreachable ? 0x03 : timedOut ? 0x06 : 0x05);
    }
    return InboundProxyRequest::httpRefusal(timedOut ? "504 Gateway Timeout" : "502 Bad Gateway");
}

asio::awaitable<void> closeAnsweringHandshake(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                              FlowCloseReason reason, std::optional<InboundProxyRequest> request) {
    if (request) {
        try {
            Bytes refusal = inboundRefusal(*request, reason);
            co_await writeAppFlow(flow, std::move(refusal));
        } catch (const std::exception&) {
            // The app is gone: the close below is all that is left to do.
        }
        // The refusal is the answer: the app reads it and then the end of the stream.
        flow->closeRead(std::nullopt);
        flow->closeWrite(std::nullopt);
        co_return;
    }
    closeFlow(*flow, reason);
}

bool isPeerClosedError(const std::exception& error) {
    if (auto* flowError = dynamic_cast<const platform::provider::ProviderError*>(&error)) {
        if (flowError->is(platform::provider::errorDomain::appProxyFlow, 2) ||
            flowError->is(platform::provider::errorDomain::appProxyFlow, 5)) {
            return true;
        }
    }
    std::string text = error.what();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("peer closed") != std::string::npos;
}

} // namespace muvelo
