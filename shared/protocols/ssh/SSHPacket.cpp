#include "shared/protocols/ssh/SSHPacket.h"

#include "shared/protocols/ssh/SSHError.h"

#include <algorithm>
#include <cstring>

namespace muvelo {

std::size_t sshPaddingLength(std::size_t payloadCount, std::size_t blockSize, bool countsLength) {
    const std::size_t k = countsLength ? 5 : 1;
    std::size_t padding = blockSize - ((payloadCount + k) % blockSize);
    if (padding < 4) padding += blockSize;
    return padding;
}

Bytes SSHPacketSealer::seal(SSHByteView payload) {
    Bytes packet;
    sealAppending(packet, payload);
    return packet;
}

void SSHPacketSealer::sealAppending(Bytes& out, SSHByteView head, SSHByteView tail) {
    const std::size_t start = out.size();
    const std::size_t end = sealInto(out, start, head, tail);
    out.resize(end);
}

std::size_t SSHPacketSealer::packetLength(std::size_t count) const {
    const auto paddingCount = sshPaddingLength(count, cipher.blockSize(), cipher.lengthIsAligned());
    return 4 + 1 + count + paddingCount + cipher.macLength();
}

std::size_t SSHPacketSealer::sealInto(Bytes& room, std::size_t at, SSHByteView head, SSHByteView tail) {
    const std::size_t count = head.size() + tail.size();
    if (count == 0 || count > sshMaximumPacketBytes) {
        throw SSHError::malformedPacket("a payload of " + std::to_string(count) + " bytes to send");
    }
    const auto paddingCount = sshPaddingLength(count, cipher.blockSize(), cipher.lengthIsAligned());
    const SSHByteView random = padding(paddingCount);
    const std::size_t bodyLength = 1 + count + paddingCount;
    const std::size_t packetLength = 4 + bodyLength + cipher.macLength();
    const std::size_t end = at + packetLength;
    if (room.size() < end) {
        // Grown by doubling, so that packets appended one by one do not reallocate each time; what lies
        // past `at` is not worth copying.
        if (room.capacity() < end) {
            room.resize(at);
            room.reserve(std::max(end, 2 * room.capacity()));
        }
        room.resize(end);
    }
    // Every byte of the packet is written below: the length, the padding length and the head here, the
    // tail's room by the cipher (which seals the tail from where it lies), the MAC's room by the cipher.
    uint8_t* packet = room.data() + at;
    const auto length = static_cast<uint32_t>(bodyLength);
    packet[0] = static_cast<uint8_t>(length >> 24);
    packet[1] = static_cast<uint8_t>(length >> 16);
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length);
    packet[4] = static_cast<uint8_t>(paddingCount);
    std::copy(head.begin(), head.end(), packet + 5);
    const std::size_t tailAt = 5 + head.size();
    std::copy(random.begin(), random.end(), packet + tailAt + tail.size());
    try {
        cipher.sealInPlace(std::span<uint8_t>(packet, packetLength), tailAt, tail, sequenceNumber);
    } catch (...) {
        room.resize(at);
        throw;
    }
    if (++sequenceNumber == 0) hasWrapped = true;
    return end;
}

SSHByteView SSHPacketSealer::padding(std::size_t count) {
    constexpr std::size_t draw = 512;
    if (randomDrawn.size() - randomTaken < count) {
        randomDrawn = environment.randomBytes(static_cast<int64_t>(std::max(draw, count)));
        randomTaken = 0;
        if (randomDrawn.size() < count) throw SSHError::cryptoFailed("the random source gave too few bytes");
    }
    const SSHByteView taken = SSHByteView(randomDrawn).subspan(randomTaken, count);
    randomTaken += count;
    return taken;
}

void SSHPacketOpener::spillTaken() {
    if (takenStart < taken.size()) buffer.insert(buffer.end(), taken.begin() + std::ptrdiff_t(takenStart), taken.end());
    taken.clear();
    takenStart = 0;
    gatheredEnd = 0;
}

bool SSHPacketOpener::gatherInPlace(SSHByteView data) {
    if (data.empty()) return true;
    const uint8_t* base = taken.data();
    if (data.data() < base + gatheredEnd || data.data() + data.size() > base + takenStart) return false;
    const auto from = static_cast<std::size_t>(data.data() - base);
    std::memmove(taken.data() + gatheredEnd, taken.data() + from, data.size());
    gatheredEnd += data.size();
    return true;
}

Bytes SSHPacketOpener::takeGathered() {
    const std::size_t count = gatheredEnd;
    if (takenStart < taken.size()) buffer.insert(buffer.end(), taken.begin() + std::ptrdiff_t(takenStart), taken.end());
    Bytes out = std::move(taken);
    out.resize(count);
    taken = Bytes();
    takenStart = 0;
    gatheredEnd = 0;
    return out;
}

void SSHPacketOpener::feed(SSHByteView bytes) {
    spillTaken();
    if (start > 0 && start >= buffer.size() / 2) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

Bytes SSHPacketOpener::feed(Bytes&& bytes) {
    // What is left of the last read is at most a packet's beginning: that is copied, the rest is kept.
    // The spent read keeps its length, so that a pool taking it back need not fill it again.
    if (takenStart < taken.size()) buffer.insert(buffer.end(), taken.begin() + std::ptrdiff_t(takenStart), taken.end());
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    }
    Bytes spent = std::exchange(taken, std::move(bytes));
    takenStart = 0;
    gatheredEnd = 0;
    return spent;
}

std::span<uint8_t> SSHPacketOpener::gathered(std::size_t count) {
    if (start == buffer.size()) {
        if (start > 0) {
            buffer.clear();
            start = 0;
        }
        return std::span<uint8_t>(taken).subspan(takenStart);
    }
    const std::size_t have = buffer.size() - start;
    if (have < count && takenStart < taken.size()) {
        const std::size_t moved = std::min(count - have, taken.size() - takenStart);
        if (start > 0 && start >= buffer.size() / 2) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
        const auto from = taken.begin() + std::ptrdiff_t(takenStart);
        buffer.insert(buffer.end(), from, from + std::ptrdiff_t(moved));
        takenStart += moved;
    }
    return std::span<uint8_t>(buffer).subspan(start);
}

std::optional<uint32_t> SSHPacketOpener::readLength() {
    const std::size_t h = cipher.headLength();
    const auto unopened = gathered(h);
    if (unopened.size() < h) return std::nullopt;
    Bytes head = cipher.revealHead(unopened.first(h), sequenceNumber);
    const uint32_t length = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (cipher.macLength() + uint64_t(length) + 4 > sshMaximumPacketBytes) throw SSHError(SSHError::PacketTooLarge{length});
    const uint64_t aligned = cipher.lengthIsAligned() ? uint64_t(length) + 4 : length;
    if (length < 6 || aligned % cipher.blockSize() != 0 || uint64_t(length) + 4 < h) {
        throw SSHError::malformedPacket("a length of " + std::to_string(length));
    }
    if (h > 4 || std::holds_alternative<SSHPacketCipher::ChaCha>(cipher.mode())) pendingHead = std::move(head);
    return length;
}

std::optional<std::pair<Bytes, uint32_t>> SSHPacketOpener::nextPayload() {
    auto opened = nextPayloadView();
    if (!opened) return std::nullopt;
    return std::make_pair(Bytes(opened->first.begin(), opened->first.end()), opened->second);
}

std::optional<std::pair<std::span<uint8_t>, uint32_t>> SSHPacketOpener::nextPayloadView() {
    if (!pendingLength) {
        pendingLength = readLength();
        if (!pendingLength) return std::nullopt;
    }
    const std::size_t total = 4 + std::size_t(*pendingLength) + cipher.macLength();
    const auto unopened = gathered(total);
    if (unopened.size() < total) return std::nullopt;
    const auto packet = unopened.first(total);
    cipher.openInPlace(packet, *pendingLength, pendingHead, sequenceNumber);
    const auto body = packet.subspan(4, *pendingLength);
    if (start < buffer.size()) {
        start += total;
    } else {
        takenStart += total;
    }
    pendingLength.reset();
    pendingHead.clear();
    const std::size_t padding = body.empty() ? 0 : body[0];
    if (body.empty() || padding < 4 || padding + 1 >= body.size()) {
        throw SSHError::malformedPacket("padding of " + std::to_string(padding) + " bytes in a packet of " +
                                        std::to_string(body.size()));
    }
    const uint32_t number = sequenceNumber;
    if (++sequenceNumber == 0) hasWrapped = true;
    return std::make_pair(body.subspan(1, body.size() - 1 - padding), number);
}

} // namespace muvelo
