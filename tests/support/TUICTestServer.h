#pragma once

// A TUIC version 5 server for the tests, written from the protocol's description on top of the QUIC test
// server: it checks the Authenticate command's token against its own TLS exporter and closes the
// connection on a wrong one; Connect streams reach targets on 127.0.0.1 (or the server itself:
// "echo.invalid", "discard.invalid", "source.invalid" as in the HTTP/3 test proxy); Packet commands, in
// datagrams (native, joined from their fragments) or one per unidirectional stream (quic), go to UDP
// targets and are answered the same way, cut into fragments of at most `datagramRoom` bytes in
// datagrams; Heartbeats and Dissociates are counted. Its readers are its own, so that it shares no code
// with the client it tests.
//
// Everything runs on the server's thread except the readers of target sockets, which hand what they
// read to it. The server is compiled once, in TUICTestServer.cpp.

#include "tests/support/QuicTestServer.h"

#include <arpa/inet.h>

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

struct TUICTestServerConfig {
    std::string userID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    std::string password = "tuic password";
    uint64_t sourceBytes = 0;
    std::size_t datagramRoom = 1000;
};
class TUICTestServer final : public QuicTestApplication {
public:
    struct Seen {
        int authenticated = 0;
        int rejected = 0;
        int heartbeats = 0;
        int joinedPackets = 0;  // datagrams that came in two or more fragments
        int streamPackets = 0;  // Packet commands on unidirectional streams
        int serverStreamsClosed = 0;
        std::vector<uint16_t> dissociated;
        std::vector<std::string> connects;  // "host:port"
    };

    explicit TUICTestServer(TUICTestServerConfig config = {});
    ~TUICTestServer() override;
    void attach(QuicTestServer& server);

    Seen seen();

    // The 16 bytes of a UUID's text.
    static Bytes uuidBytes(const std::string& text) {
        Bytes out;
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '-') continue;
            out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
            ++i;
        }
        return out;
    }

    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override;
    void oneWayData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override;
    void streamClosed(QuicTestLink& link, int64_t id) override;
    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override;
    void connectionClosed(QuicTestLink& link) override;
    void flushed(QuicTestLink& link) override;

private:
    class Core;
    std::unique_ptr<Core> core_;
};

} // namespace muvelo::test
