#pragma once

// The client's bookkeeping of its "direct-tcpip" channels: numbers on both ends, flow-control windows both
// ways, writes not yet sent, and the EOF and close handshake. No I/O: every operation gives the events
// the connection carries out, in order, on its own queue.

#include "platform/foundation/Date.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHMessage.h"

#include <cstdint>
#include <deque>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace muvelo {

class SSHChannelTable {
public:
    using Instant = Date;

    struct Tuning {
        uint32_t initialWindow = 2'097'152;
        uint32_t maximumPacket = 32'768;
        double lingerAfterEOF = 60;  // seconds
    };

    struct PendingWrite {
        // Shared with the pieces it is sent in, so that a write cut by the peer's packet limit is
        // not copied piece by piece.
        std::shared_ptr<const Bytes> bytes;
        int64_t token = 0;
    };

    struct Channel {
        std::optional<uint32_t> remote;
        uint64_t remoteWindow = 0;
        uint64_t remoteMaxPacket = 1;
        uint64_t receiveWindow = 0;
        uint64_t consumed = 0;
        std::deque<PendingWrite> pending;
        size_t pendingOffset = 0;  // bytes of the first write already sent; saves copying the tail
        bool finishing = false;
        std::optional<Instant> finishedAt;
        bool sentEOF = false;
        bool receivedEOF = false;
        bool sentClose = false;
        bool abandoned = false;
    };

    struct Output {
        struct Send {
            SSHMessage message;
            friend bool operator==(const Send&, const Send&) = default;
        };
        // CHANNEL_DATA of `count` bytes of a write's buffer from `offset`.
        struct SendData {
            uint32_t remote = 0;
            std::shared_ptr<const Bytes> bytes;
            std::size_t offset = 0;
            std::size_t count = 0;
            SSHByteView data() const { return SSHByteView(*bytes).subspan(offset, count); }
            friend bool operator==(const SendData& a, const SendData& b) {
                return a.remote == b.remote && std::ranges::equal(a.data(), b.data());
            }
        };
        struct Opened {
            uint32_t local = 0;
            friend bool operator==(const Opened&, const Opened&) = default;
        };
        struct OpenFailed {
            uint32_t local = 0;
            SSHError error;
            friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
        };
        struct Data {
            uint32_t local = 0;
            Bytes bytes;
            friend bool operator==(const Data&, const Data&) = default;
        };
        struct ServerFinished {
            uint32_t local = 0;
            friend bool operator==(const ServerFinished&, const ServerFinished&) = default;
        };
        struct Written {
            uint32_t local = 0;
            int64_t token = 0;
            friend bool operator==(const Written&, const Written&) = default;
        };
        struct WriteFailed {
            uint32_t local = 0;
            int64_t token = 0;
            friend bool operator==(const WriteFailed&, const WriteFailed&) = default;
        };
        struct Ended {
            uint32_t local = 0;
            friend bool operator==(const Ended&, const Ended&) = default;
        };
        using Value = std::variant<Send, SendData, Opened, OpenFailed, Data, ServerFinished, Written, WriteFailed, Ended>;
        Value value;
        friend bool operator==(const Output&, const Output&) = default;
    };
    using Outputs = std::vector<Output>;

    static constexpr uint64_t maximumWindow = 4'294'967'295u;

    SSHChannelTable() : SSHChannelTable(Tuning{}) {}
    explicit SSHChannelTable(Tuning tuning) : tuning_(tuning) {}

    const Tuning& tuning() const { return tuning_; }
    const std::map<uint32_t, Channel>& channels() const { return channels_; }
    uint32_t nextLocal() const { return nextLocal_; }

    // The connection sends the CHANNEL_OPEN for the number given.
    uint32_t open();
    // Throws SSHError (protocolViolation), fatal for the whole connection.
    // Channel data is moved out of the message, not copied.
    Outputs handle(SSHMessage message);
    // CHANNEL_DATA of `count` bytes counted against the channel's window, as handle does; whether the
    // bytes go to the local side (not once the client sent its close). Throws SSHError.
    bool admit(uint64_t count, uint32_t local);
    Outputs write(Bytes bytes, int64_t token, uint32_t local);
    Outputs finish(uint32_t local, Instant now);
    Outputs abandon(uint32_t local);
    Outputs consumed(uint64_t count, uint32_t local);
    Outputs sweep(Instant now);
    Outputs closeAll();

private:
    Channel* openChannel(uint32_t local);
    static SSHError notOpenError(uint32_t local);
    void flush(uint32_t local, Outputs& out);
    void admitData(uint64_t count, uint32_t local);
    void closeIfDone(uint32_t local, Outputs& out);
    void consumedInto(uint64_t count, uint32_t local, Outputs& out);

    Tuning tuning_;
    std::map<uint32_t, Channel> channels_;
    uint32_t nextLocal_ = 0;
};

} // namespace muvelo
