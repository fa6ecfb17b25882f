#pragma once

// A TCP app flow carried by a real socket: the accepted TPROXY socket of the transparent source or
// the client connection of the local inbound listener.

#include "platform/provider/AppProxyFlow.h"
#include "platform/capture/InboundReply.h"
#include "platform/capture/InboundRequestBody.h"
#include "platform/net/LoopSocket.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace muvelo::platform::capture {

// Takes ownership of `fd`, a connected TCP socket. `firstBytes` are read by the provider before the
// socket's own bytes (the rewritten request of a forwarded HTTP request). With a `requestBody`, the
// provider reads the socket's bytes only up to that body's end; what the client sends after it is
// dropped, and the flow's read ends when the client's does.
std::shared_ptr<provider::TCPFlowIO> makeSocketTCPFlowIO(int fd, InboundReply reply, Bytes firstBytes = {},
                                               std::optional<InboundRequestBody> requestBody = std::nullopt);
// The same for a socket already on its event loop: the flow and a connection taken from it keep it
// registered there as it is. `peer`, when the accept told it, becomes that connection's remote end.
std::shared_ptr<provider::TCPFlowIO> makeSocketTCPFlowIO(net::LoopStreamSocket socket, InboundReply reply,
                                                         Bytes firstBytes = {},
                                                         std::optional<InboundRequestBody> requestBody = std::nullopt,
                                                         std::optional<net::Endpoint> peer = std::nullopt);

// The failure reply a local-inbound client gets when its flow is closed before it was readied: by the
// refusal's kind when the rules refused it, else by the close's error, with the refusal's reason (else
// the error's text) as the HTTP body.
Bytes inboundFailureReply(InboundReply reply, const std::optional<provider::ProviderError>& error,
                          const std::optional<provider::FlowRefusal>& refusal = std::nullopt);
Bytes inboundSuccessReply(InboundReply reply);

// The flow error for a socket's errno (ECONNRESET/EPIPE peerReset, ECONNABORTED aborted, the rest
// notConnected).
provider::ProviderError socketFlowError(int errnoValue);

} // namespace muvelo::platform::capture
