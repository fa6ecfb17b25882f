// The local proxy source with a provider that hands every request back, so that the source relays
// each connection itself (as it does for an app's later connections under a direct rule and for
// loopback destinations), and the SOCKS5 request a benchmark's client makes through it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/capture/LocalInboundSource.h"

namespace muvelo::bench {

class HandingBackProvider final : public platform::provider::TransparentProxyProviderBase {
public:
    void startProxy(std::optional<platform::provider::PlistDictionary>, StartCompletion completion) override {
        completion(std::nullopt);
    }
    void stopProxy(int, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<platform::provider::AppProxyTCPFlow>&) override { return false; }
};

// Listening on 127.0.0.1 at a port the system picks; `port` gets it.
inline std::unique_ptr<platform::capture::LocalInboundSource> handingBackSource(std::uint16_t& port) {
    platform::capture::LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    options.provider = [provider = std::make_shared<HandingBackProvider>()] { return provider; };
    auto source = std::make_unique<platform::capture::LocalInboundSource>(std::move(options));
    source->start();
    port = static_cast<std::uint16_t>(std::stoul(source->listenEndpoints().at(0).port));
    return source;
}

// A SOCKS5 CONNECT to 127.0.0.1:`destination` on `fd`, connected to the source; true once granted.
inline bool socksConnectLoopback(int fd, std::uint16_t destination) {
    const std::uint8_t request[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1,
                                    static_cast<std::uint8_t>(destination >> 8),
                                    static_cast<std::uint8_t>(destination & 0xff)};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    std::uint8_t reply[12];
    for (std::size_t got = 0; got < sizeof reply;) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return reply[1] == 0x00 && reply[3] == 0x00;
}

} // namespace muvelo::bench
