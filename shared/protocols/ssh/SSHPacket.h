#pragma once

// The binary packet protocol of the client side: the sealer frames each outgoing payload into one
// protected packet, the opener reassembles the server's packets from the byte stream and hands back
// each payload with its sequence number. Both are owned by one transport and used from one thread.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/ssh/SSHPacketCipher.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace muvelo {

// Payloads sent and whole packets received (length field, body, MAC) are bounded by this.
inline constexpr std::size_t sshMaximumPacketBytes = 262'144;

// The least padding of at least 4 bytes that aligns the span: 4 to blockSize + 3.
std::size_t sshPaddingLength(std::size_t payloadCount, std::size_t blockSize, bool countsLength);

struct SSHPacketSealer {
    uint32_t sequenceNumber = 0;
    bool hasWrapped = false;
    SSHPacketCipher cipher = SSHPacketCipher::none();
    ProxyCodecEnvironment environment;

    // One complete packet; throws SSHError. The sequence number moves only on success.
    Bytes seal(SSHByteView payload);
    // The same appended to `out`, of the payload given in two pieces (head first); on a throw `out` is
    // as it was.
    void sealAppending(Bytes& out, SSHByteView head, SSHByteView tail = {});
    // The same written into `room` from `at` (at most its size) on, over whatever bytes `room` holds
    // there: it grows only by what the packet needs past its end, so room that holds bytes already is
    // never filled first. Returns where the packet ends. The bytes before `at` are never touched; a throw
    // leaves `room` no longer than it was.
    std::size_t sealInto(Bytes& room, std::size_t at, SSHByteView head, SSHByteView tail = {});
    // The bytes sealInto needs for a payload of `count` bytes.
    std::size_t packetLength(std::size_t count) const;

    // Padding comes from random bytes drawn a few hundred at a time (one draw per packet was a system
    // call per packet): the last draw and how much of it is used.
    Bytes randomDrawn{};
    std::size_t randomTaken = 0;

private:
    SSHByteView padding(std::size_t count);
};

struct SSHPacketOpener {
    uint32_t sequenceNumber = 0;
    bool hasWrapped = false;
    SSHPacketCipher cipher = SSHPacketCipher::none();
    // Bytes not yet opened: what is left in `buffer` from `start` on, then what is left in `taken`
    // from `takenStart` on. Packets are opened where they lie in `taken`; only a packet that spans
    // two reads is gathered in `buffer` first.
    Bytes buffer;
    std::size_t start = 0;
    Bytes taken;
    std::size_t takenStart = 0;
    std::size_t gatheredEnd = 0;  // in `taken`, never past `takenStart`
    std::optional<uint32_t> pendingLength;
    Bytes pendingHead;

    void feed(SSHByteView bytes);
    // The same, keeping the bytes themselves rather than a copy of them. Returns the storage of the read
    // kept before, spent (what was left of it unopened is copied out first), for its owner to reuse.
    Bytes feed(Bytes&& bytes);
    // The next payload and its packet's sequence number, or nothing until a whole packet is there.
    // Throws SSHError; a hostile length is refused before the rest of its packet is waited for.
    std::optional<std::pair<Bytes, uint32_t>> nextPayload();
    // The same with the payload where it was opened: valid until the next feed or next payload.
    std::optional<std::pair<std::span<uint8_t>, uint32_t>> nextPayloadView();
    std::optional<uint32_t> readLength();
    // Bytes fed and not yet opened.
    std::size_t unopened() const { return buffer.size() - start + taken.size() - takenStart; }

    // Moves `data`, part of a payload opened in a kept read, down to the end of what was gathered of
    // that read so far; false (and nothing moved) when it lies anywhere else.
    bool gatherInPlace(SSHByteView data);
    // What was gathered, in the kept read's own storage; the bytes not yet opened stay. Taken before the
    // next feed, which drops it.
    Bytes takeGathered();

private:
    // The unopened bytes with at least `count` of them in one piece when there are that many.
    std::span<uint8_t> gathered(std::size_t count);
    void spillTaken();
};

} // namespace muvelo
