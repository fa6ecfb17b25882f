#pragma once

// Why the provider closes an app's TCP flow, and the closes themselves: the POSIX error the app sees,
// and the refusal owed to an app that reached the flow through the system proxy endpoint.

#include "platform/provider/AppProxyFlow.h"
#include "shared/traffic/FlowCloseReason.h"
#include "shared/transport/InboundProxyRequest.h"

#include <asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// An outbound interface that is gone, the connector's deadline, anything else.
FlowCloseReason::ConnectFailure connectFailureOf(std::exception_ptr error);
// A failure's text for log lines and the app's refusal: a platform network error in its readable words
// ("connection refused"), else the exception's message, "unknown error" for anything else.
std::string flowErrorText(std::exception_ptr error);
// The platform error a closed app flow is given; none for a normal end.
std::optional<platform::provider::ProviderError> flowCloseError(FlowCloseReason reason);

// Closes both sides with the reason's error.
void closeFlow(platform::provider::AppProxyFlow& flow, FlowCloseReason reason);
// The same, first telling a flow that was never readied why, in `why`'s words: a source that still owes
// its app an answer (the local proxy's) answers it with them, as a refusal by the rules for `refused`.
void closeFlowExplaining(platform::provider::AppProxyTCPFlow& flow, FlowCloseReason reason, std::string why);

// The reply an app's HTTP or SOCKS5 handshake expects when its destination cannot be reached.
Bytes inboundRefusal(const InboundProxyRequest& request, FlowCloseReason reason);

// With a request, first tells the app its handshake failed, then closes both sides: cleanly once the
// refusal is written, with the reason's error when it could not be. Without one, closeFlowExplaining.
asio::awaitable<void> closeAnsweringHandshake(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                              FlowCloseReason reason, std::optional<InboundProxyRequest> request,
                                              std::string why = {});

// The app closed its end of the flow: the flow's own reset or abort, by domain and code.
bool isPeerClosedError(const std::exception& error);

} // namespace muvelo
