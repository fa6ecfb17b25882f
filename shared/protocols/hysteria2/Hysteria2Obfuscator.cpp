#include "shared/protocols/hysteria2/Hysteria2Obfuscator.h"

#include "shared/protocols/crypto/BLAKE2b.h"
#include "shared/protocols/hysteria2/Hysteria2Wire.h"

#include <algorithm>
#include <array>

namespace muvelo {

namespace {

std::array<uint8_t, 32> keyStream(const Bytes& key, std::span<const uint8_t> salt) {
    Bytes input(key);
    input.insert(input.end(), salt.begin(), salt.end());
    return blake2b256(input);
}

} // namespace

Bytes SalamanderCipher::encode(std::span<const uint8_t> plaintext, std::span<const uint8_t, saltSize> salt) const {
    const auto stream = keyStream(key, salt);
    Bytes out(saltSize + plaintext.size());
    std::copy(salt.begin(), salt.end(), out.begin());
    for (std::size_t i = 0; i < plaintext.size(); ++i) out[saltSize + i] = plaintext[i] ^ stream[i % stream.size()];
    return out;
}

std::optional<Bytes> SalamanderCipher::decode(std::span<const uint8_t> datagram) const {
    if (datagram.size() <= saltSize) return std::nullopt;
    const auto stream = keyStream(key, datagram.first(saltSize));
    Bytes plaintext(datagram.size() - saltSize);
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = datagram[saltSize + i] ^ stream[i % stream.size()];
    return plaintext;
}

Bytes geckoChunkPlaintext(uint8_t messageID, int index, int count, std::span<const uint8_t> padding,
                          std::span<const uint8_t> chunk) {
    Bytes out;
    out.reserve(5 + padding.size() + chunk.size());
    out.push_back(0x80);
    out.push_back(messageID);
    out.push_back(static_cast<uint8_t>(((index & 0x0F) << 4) | (count & 0x0F)));
    out.push_back(static_cast<uint8_t>(padding.size() >> 8));
    out.push_back(static_cast<uint8_t>(padding.size()));
    out.insert(out.end(), padding.begin(), padding.end());
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

std::optional<GeckoChunk> parseGeckoChunk(std::span<const uint8_t> plaintext) {
    if (plaintext.size() < 5 || !(plaintext[0] & 0x80)) return std::nullopt;
    const int count = plaintext[2] & 0x0F;
    const int index = plaintext[2] >> 4;
    if (count < 2 || count > 8 || index >= count) return std::nullopt;
    const std::size_t start = 5 + ((std::size_t{plaintext[3]} << 8) | plaintext[4]);
    if (start > plaintext.size()) return std::nullopt;
    return GeckoChunk{plaintext[1], index, count, Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(start), plaintext.end())};
}

int64_t geckoPaddingLength(int64_t chunkLength, int64_t minimum, int64_t maximum, const ProxyCodecEnvironment& environment) {
    const int64_t bare = chunkLength + 13;
    const int64_t low = std::max(minimum, bare);
    if (maximum < low) return 0;
    const int64_t span = maximum - low + 1;
    int64_t r = 0;
    if (span >= 2) r = static_cast<int64_t>(hysteria2BigEndian(environment.randomBytes(4)) % static_cast<uint64_t>(span));
    return (low - bare) + r;
}

std::optional<Bytes> GeckoReassembler::add(uint8_t messageID, int index, int count, Bytes chunk, Date now) {
    // What a parsed chunk can say; anything else never reaches a slot.
    if (count < 2 || count > 8 || index < 0 || index >= count) return std::nullopt;
    std::erase_if(pending_, [now](const auto& entry) { return !(entry.second.deadline > now); });
    auto found = pending_.find(messageID);
    if (found == pending_.end()) {
        if (pending_.size() >= maximumMessages) return std::nullopt;
        Entry entry;
        entry.chunks.assign(static_cast<std::size_t>(count), std::nullopt);
        entry.deadline = now.addingTimeInterval(lifetimeSeconds);
        found = pending_.emplace(messageID, std::move(entry)).first;
    } else if (found->second.chunks.size() != static_cast<std::size_t>(count)) {
        return std::nullopt;
    }
    Entry& entry = found->second;
    auto& slot = entry.chunks[static_cast<std::size_t>(index)];
    if (slot) return std::nullopt;
    slot = std::move(chunk);
    if (++entry.received < static_cast<int64_t>(entry.chunks.size())) return std::nullopt;
    Bytes packet;
    for (const auto& piece : entry.chunks) packet.insert(packet.end(), piece->begin(), piece->end());
    pending_.erase(found);
    return packet;
}

std::optional<Hysteria2PacketObfuscator> Hysteria2PacketObfuscator::make(const Hysteria2Obfuscation& obfuscation) {
    if (!obfuscation.isUsable()) return std::nullopt;
    Hysteria2PacketObfuscator obfuscator;
    obfuscator.cipher_.key.assign(obfuscation.password.begin(), obfuscation.password.end());
    if (obfuscation.kind == Hysteria2Obfuscation::Kind::gecko)
        obfuscator.geckoPacketSizes_ = PacketSizes{obfuscation.minimumPacketSize.value_or(512),
                                                   obfuscation.maximumPacketSize.value_or(1200)};
    return obfuscator;
}

Bytes Hysteria2PacketObfuscator::seal(std::span<const uint8_t> plaintext, const ProxyCodecEnvironment& environment) const {
    Bytes salt = environment.randomBytes(SalamanderCipher::saltSize);
    salt.resize(SalamanderCipher::saltSize);  // a short draw never shifts the plaintext
    return cipher_.encode(plaintext, std::span<const uint8_t, SalamanderCipher::saltSize>(salt.data(), SalamanderCipher::saltSize));
}

std::vector<Bytes> Hysteria2PacketObfuscator::obfuscate(std::span<const uint8_t> packet, const ProxyCodecEnvironment& environment) {
    const std::size_t length = packet.size();
    const bool shortHeader = length > 0 && !(packet[0] & 0x80);
    if (!geckoPacketSizes_ || length == 0 || (shortHeader && length + 8 < 1453)) return {seal(packet, environment)};

    const uint8_t messageID = ++nextMessageID_;
    const Bytes drawn = environment.randomBytes(4);
    const int count = drawn.empty() ? 2 : static_cast<int>(hysteria2BigEndian(drawn) % 7) + 2;
    const std::size_t base = length / static_cast<std::size_t>(count);
    std::vector<Bytes> datagrams;
    datagrams.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::size_t from = static_cast<std::size_t>(i) * base;
        const std::size_t to = i == count - 1 ? length : from + base;
        const auto chunk = packet.subspan(from, to - from);
        const int64_t paddingLength =
            geckoPaddingLength(static_cast<int64_t>(chunk.size()), geckoPacketSizes_->minimum, geckoPacketSizes_->maximum, environment);
        Bytes padding = paddingLength > 0 ? environment.randomBytes(paddingLength) : Bytes{};
        padding.resize(static_cast<std::size_t>(paddingLength));
        datagrams.push_back(seal(geckoChunkPlaintext(messageID, i, count, padding, chunk), environment));
    }
    return datagrams;
}

std::optional<Bytes> Hysteria2PacketObfuscator::deobfuscate(std::span<const uint8_t> datagram, Date now) {
    auto plaintext = cipher_.decode(datagram);
    if (!plaintext) return std::nullopt;
    if (!geckoPacketSizes_ || plaintext->empty() || !((*plaintext)[0] & 0x80)) return plaintext;
    auto chunk = parseGeckoChunk(*plaintext);
    if (!chunk) return std::nullopt;
    return reassembler_.add(chunk->messageID, chunk->index, chunk->count, std::move(chunk->bytes), now);
}

} // namespace muvelo
