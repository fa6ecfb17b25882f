#include "shared/protocols/ssh/SSHPacket.h"

#include "shared/protocols/ssh/SSHError.h"

#include <algorithm>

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
    const std::size_t count = head.size() + tail.size();
    if (count == 0 || count > sshMaximumPacketBytes) {
        throw SSHError::malformedPacket("a payload of " + std::to_string(count) + " bytes to send");
    }
    const auto paddingCount = sshPaddingLength(count, cipher.blockSize(), cipher.lengthIsAligned());
    const SSHByteView random = padding(paddingCount);
    const std::size_t start = out.size();
    const std::size_t bodyLength = 1 + count + paddingCount;
    const std::size_t packetLength = 4 + bodyLength + cipher.macLength();
    // Grown by doubling, so that packets appended one by one do not reallocate each time.
    if (out.capacity() < start + packetLength) out.reserve(std::max(start + packetLength, 2 * out.capacity()));
    sshAppendUInt32(out, static_cast<uint32_t>(bodyLength));
    out.push_back(static_cast<uint8_t>(paddingCount));
    out.insert(out.end(), head.begin(), head.end());
    // The tail's room is left for the cipher, which seals the tail from where it lies.
    const std::size_t at = out.size() - start;
    out.resize(out.size() + tail.size());
    out.insert(out.end(), random.begin(), random.end());
    out.resize(start + packetLength);
    try {
        cipher.sealInPlace(std::span<uint8_t>(out).subspan(start, packetLength), at, tail, sequenceNumber);
    } catch (...) {
        out.resize(start);
        throw;
    }
    if (++sequenceNumber == 0) hasWrapped = true;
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

void SSHPacketOpener::feed(SSHByteView bytes) {
    if (start > 0 && start >= buffer.size() / 2) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::optional<uint32_t> SSHPacketOpener::readLength() {
    const std::size_t h = cipher.headLength();
    if (buffer.size() - start < h) return std::nullopt;
    Bytes head = cipher.revealHead(SSHByteView(buffer).subspan(start, h), sequenceNumber);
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
    if (!pendingLength) {
        pendingLength = readLength();
        if (!pendingLength) return std::nullopt;
    }
    const std::size_t total = 4 + std::size_t(*pendingLength) + cipher.macLength();
    if (buffer.size() - start < total) return std::nullopt;
    // Opened where it lies in the buffer: the payload is the one copy made of it.
    const auto packet = std::span<uint8_t>(buffer).subspan(start, total);
    cipher.openInPlace(packet, *pendingLength, pendingHead, sequenceNumber);
    const auto body = packet.subspan(4, *pendingLength);
    start += total;
    pendingLength.reset();
    pendingHead.clear();
    const std::size_t padding = body.empty() ? 0 : body[0];
    if (body.empty() || padding < 4 || padding + 1 >= body.size()) {
        throw SSHError::malformedPacket("padding of " + std::to_string(padding) + " bytes in a packet of " +
                                        std::to_string(body.size()));
    }
    Bytes payload(body.begin() + 1, body.end() - static_cast<std::ptrdiff_t>(padding));
    const uint32_t number = sequenceNumber;
    if (++sequenceNumber == 0) hasWrapped = true;
    return std::make_pair(std::move(payload), number);
}

} // namespace muvelo
