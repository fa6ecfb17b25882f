#pragma once

// A Hysteria 2 server for the tests, written from the protocol's description on top of the QUIC test
// server: the HTTP/3 authentication (status 233 for the password, 404 otherwise, with or without UDP),
// TCP requests to targets on 127.0.0.1 (or the server itself: "echo.invalid" echoes, "discard.invalid"
// answers the count of what it was sent at the end, "source.invalid" sends `sourceBytes` zeros), and UDP
// messages in QUIC datagrams, joined from their fragments and answered, cut into fragments of its own
// where they do not fit `datagramRoom`. Its readers are its own, so that it shares no code with the
// client it tests.
//
// Everything runs on the server's thread except the readers of target sockets, which hand what they
// read to it. The server is compiled once, in Hysteria2TestServer.cpp.

#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/QuicTestServer.h"
#include "tests/support/QuicTestTargets.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::test {

struct Hysteria2TestServerConfig {
    std::string password = "correct horse";
    bool relaysUDP = true;
    // The "hysteria-cc-rx" value of the answer; no such field when empty.
    std::string receiveRate = "auto";
    uint64_t sourceBytes = 0;
    std::size_t datagramRoom = 1000;
    // Instead of its answer to the password: this many bytes of DATA frames, and never a head.
    std::size_t authJunk = 0;
};
class Hysteria2TestServer final : public QuicTestApplication {
public:
    using Fields = HTTP3TestProxy::Fields;

    explicit Hysteria2TestServer(Hysteria2TestServerConfig config = {});
    ~Hysteria2TestServer() override;
    void attach(QuicTestServer& server);
    // The next `count` TCP requests close their connection instead of being answered.
    void closeOnTCPRequests(int count);

    std::vector<Fields> authRequests();
    // The address of every TCP request, in order.
    std::vector<std::string> tcpAddresses();
    // UDP messages that came in two or more fragments and were joined.
    int joinedMessages();

    // The bytes of one UDP message.
    static Bytes udpMessage(uint32_t session, uint16_t packet, uint8_t index, uint8_t count, const std::string& address,
                            const uint8_t* payload, std::size_t size) {
        Bytes out{static_cast<uint8_t>(session >> 24), static_cast<uint8_t>(session >> 16), static_cast<uint8_t>(session >> 8),
                  static_cast<uint8_t>(session), static_cast<uint8_t>(packet >> 8), static_cast<uint8_t>(packet), index, count};
        h3wire::putVarint(out, address.size());
        out.insert(out.end(), address.begin(), address.end());
        out.insert(out.end(), payload, payload + size);
        return out;
    }

    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override;
    void streamClosed(QuicTestLink& link, int64_t id) override;
    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override;
    void connectionClosed(QuicTestLink& link) override;
    void flushed(QuicTestLink& link) override;

private:
    class Core;
    std::unique_ptr<Core> core_;
};

} // namespace muvelo::test
