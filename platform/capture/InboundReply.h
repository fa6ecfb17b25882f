#pragma once

namespace muvelo::platform::capture {

// The reply a local-inbound client waits for until the provider readies or closes its flow.
enum class InboundReply {
    none,        // transparent: the kernel already finished the handshake
    socks5,      // SOCKS5 CONNECT
    httpConnect, // HTTP CONNECT
    httpForward, // an absolute-form HTTP request: the server's answer is the reply
};

} // namespace muvelo::platform::capture
