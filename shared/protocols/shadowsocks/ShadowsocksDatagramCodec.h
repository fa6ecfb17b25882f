#pragma once

// Shadowsocks over UDP: each datagram an app sends becomes one packet for the proxy's UDP port, and each
// packet from the server a payload with its source. For the 2022 methods it keeps the client's session
// and the server sessions it has accepted packets from, each with a sliding replay window.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

// The packet IDs seen of one server session: the highest, and a bit for each of the 2,048 below it.
class ShadowsocksReplayWindow {
public:
    static constexpr uint64_t size = 2048;

    // False for an ID already seen, or one too far below the highest to tell.
    bool check(uint64_t packetID) const;
    void record(uint64_t packetID);

private:
    bool seen(uint64_t packetID) const;
    void mark(uint64_t packetID, bool value);

    std::optional<uint64_t> highest_;
    std::array<uint64_t, size / 64> bits_{};
};

class ShadowsocksDatagramCodec {
public:
    static constexpr std::size_t serverSessionLimit = 8;

    struct Datagram {
        Bytes payload;
        std::string host;
        uint16_t port = 0;
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };

    // `sessionID` is the client's 8 random bytes.
    ShadowsocksDatagramCodec(ShadowsocksKeyMaterial material, ProxyCodecEnvironment environment,
                             std::array<uint8_t, 8> sessionID);

    // Both may run at once from several threads. Throw ShadowsocksError.
    Bytes encapsulate(platform::crypto::ByteView payload, const std::string& host, uint16_t port);
    Datagram decapsulate(platform::crypto::ByteView packet);

    const std::array<uint8_t, 8>& sessionID() const { return sessionID_; }
    std::size_t serverSessionCount() const;

private:
    struct ServerSession {
        std::optional<Bytes> subkey;
        ShadowsocksReplayWindow window;
        double lastSeen = 0;
    };

    Bytes encapsulate2022(Bytes body);
    Datagram serverBody(platform::crypto::ByteView plaintext, std::size_t offset) const;
    void checkReplay(uint64_t sessionKey, uint64_t packetID, std::optional<Bytes>* subkey) const;
    void commit(uint64_t sessionKey, uint64_t packetID, std::optional<Bytes> subkey);

    const ShadowsocksKeyMaterial material_;
    const ProxyCodecEnvironment environment_;
    const std::array<uint8_t, 8> sessionID_;
    mutable std::mutex lock_;
    uint64_t nextPacketID_ = 0;
    std::optional<Bytes> clientSubkey_;
    std::map<uint64_t, ServerSession> serverSessions_;
};

} // namespace muvelo
