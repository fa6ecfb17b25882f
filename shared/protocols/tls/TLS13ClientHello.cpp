#include "shared/protocols/tls/TLS13ClientHello.h"

#include "platform/tls/TLS13Error.h"

#include <algorithm>
#include <utility>

namespace muvelo {

namespace crypto = platform::crypto;
using Extension = TLS13ClientHello::Extension;

namespace {

// Bytes drawn one at a time from 32-byte refills, last byte first.
class RandomPool {
public:
    explicit RandomPool(const ProxyCodecEnvironment& environment) : environment_(environment) {}
    uint8_t next() {
        if (pool_.empty()) pool_ = environment_.randomBytes(32);
        if (pool_.empty()) throw TLS13Error::malformed("random source");
        const uint8_t b = pool_.back();
        pool_.pop_back();
        return b;
    }
    TLSBytes bytes(std::size_t count) const {
        TLSBytes out = environment_.randomBytes(static_cast<int64_t>(count));
        if (out.size() != count) throw TLS13Error::malformed("random source");
        return out;
    }

private:
    const ProxyCodecEnvironment& environment_;
    TLSBytes pool_;
};

void put16(TLSBytes& out, std::size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void putList16(TLSBytes& out, std::initializer_list<uint16_t> values) {
    put16(out, values.size() * 2);
    for (uint16_t v : values) put16(out, v);
}

TLSBytes trustAnchorList() {
    TLSBytes list;
    for (uint8_t last : {0x01, 0x06, 0x0d, 0x0e, 0x0f, 0x12, 0x13, 0x14}) list.insert(list.end(), {5, 0x82, 0xdf, 0x13, 0x02, last});
    for (uint8_t last : {0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x12, 0x13})
        list.insert(list.end(), {8, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, last});
    for (uint8_t last : {0x01, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0c, 0x0d, 0x0f})
        list.insert(list.end(), {4, 0xd6, 0x79, 0x09, last});
    TLSBytes data;
    put16(data, list.size());
    data.insert(data.end(), list.begin(), list.end());
    return data;
}

} // namespace

const std::vector<TLSBytes>& TLS13ClientHello::defaultALPN() {
    static const std::vector<TLSBytes> list = {TLSBytes{'h', '2'}, TLSBytes{'h', 't', 't', 'p', '/', '1', '.', '1'}};
    return list;
}

TLSBytes TLS13ClientHello::serverNameBytes(const std::string& serverName) {
    TLSBytes name;
    name.reserve(serverName.size());
    for (char c : serverName) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x21 || b > 0x7e) throw TLS13Error::invalidServerName();
        name.push_back(b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b);
    }
    if (name.empty() || name.size() > 253 || name.back() == '.') throw TLS13Error::invalidServerName();
    return name;
}

TLS13ClientHello TLS13ClientHello::make(const std::optional<std::string>& serverName,
                                        std::optional<crypto::MLKEM768::PrivateKey> kemKey,
                                        const ProxyCodecEnvironment& environment,
                                        const std::vector<TLSBytes>& alpnProtocols) {
    // Checked before any randomness is drawn: an ALPN name that does not fit its 1-byte length is
    // refused rather than sent truncated.
    const std::optional<TLSBytes> sni = serverName ? std::optional(serverNameBytes(*serverName)) : std::nullopt;
    for (const TLSBytes& protocol : alpnProtocols) {
        if (protocol.empty() || protocol.size() > 255) throw TLS13Error::invalidALPNProtocol(protocol.size());
    }

    RandomPool pool(environment);
    uint16_t grease[5];
    for (uint16_t& g : grease) g = greaseValue(pool.next());
    if (grease[3] == grease[2]) grease[3] ^= 0x1010;

    std::array<uint8_t, 32> random{};
    const TLSBytes randomBytes = pool.bytes(32);
    std::copy(randomBytes.begin(), randomBytes.end(), random.begin());
    crypto::SecureBytes x25519Raw(pool.bytes(32));
    crypto::X25519::PrivateKey x25519Key(x25519Raw);
    std::optional<crypto::X25519::PrivateKey> hybridKey;
    if (kemKey) {
        crypto::SecureBytes hybridRaw(pool.bytes(32));
        hybridKey.emplace(hybridRaw);
    }

    const bool offersH2 = std::find(alpnProtocols.begin(), alpnProtocols.end(), defaultALPN()[0]) != alpnProtocols.end();
    std::vector<std::pair<Extension, TLSBytes>> extensions;
    auto add = [&](Extension type, TLSBytes data) { extensions.emplace_back(type, std::move(data)); };

    if (sni) {
        TLSBytes data;
        put16(data, sni->size() + 3);
        data.push_back(0);
        put16(data, sni->size());
        data.insert(data.end(), sni->begin(), sni->end());
        add(Extension::serverName, std::move(data));
    }
    add(Extension::statusRequest, {1, 0, 0, 0, 0});
    {
        TLSBytes data;
        if (kemKey) putList16(data, {grease[1], hybridGroup, x25519Group, 0x0017, 0x0018});
        else putList16(data, {grease[1], x25519Group, 0x0017, 0x0018});
        add(Extension::supportedGroups, std::move(data));
    }
    add(Extension::ecPointFormats, {1, 0});
    {
        TLSBytes data;
        putList16(data, {grease[4], 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                         0x0601});
        add(Extension::signatureAlgorithms, std::move(data));
    }
    if (!alpnProtocols.empty()) {
        TLSBytes list;
        for (const TLSBytes& protocol : alpnProtocols) {
            list.push_back(static_cast<uint8_t>(protocol.size()));
            list.insert(list.end(), protocol.begin(), protocol.end());
        }
        TLSBytes data;
        put16(data, list.size());
        data.insert(data.end(), list.begin(), list.end());
        add(Extension::alpn, std::move(data));
    }
    add(Extension::signedCertificateTimestamp, {});
    add(Extension::extendedMasterSecret, {});
    add(Extension::compressCertificate, {2, 0, 2});
    add(Extension::sessionTicket, {});
    {
        TLSBytes data = {6};
        put16(data, grease[0]);
        data.insert(data.end(), {3, 4, 3, 3});
        add(Extension::supportedVersions, std::move(data));
    }
    add(Extension::pskKeyExchangeModes, {1, 1});
    {
        TLSBytes entries;
        put16(entries, grease[1]);
        entries.insert(entries.end(), {0, 1, 0});
        if (kemKey) {
            const TLSBytes encapsulationKey = kemKey->publicKey().rawRepresentation();
            put16(entries, hybridGroup);
            put16(entries, encapsulationKey.size() + 32);
            entries.insert(entries.end(), encapsulationKey.begin(), encapsulationKey.end());
            entries.insert(entries.end(), hybridKey->publicKey().begin(), hybridKey->publicKey().end());
        }
        put16(entries, x25519Group);
        put16(entries, 32);
        entries.insert(entries.end(), x25519Key.publicKey().begin(), x25519Key.publicKey().end());
        TLSBytes data;
        put16(data, entries.size());
        data.insert(data.end(), entries.begin(), entries.end());
        add(Extension::keyShare, std::move(data));
    }
    if (offersH2) add(Extension::applicationSettings, {0, 3, 2, 'h', '2'});
    add(Extension::trustAnchors, trustAnchorList());
    {
        crypto::SecureBytes echRaw(pool.bytes(32));
        const crypto::X25519::PrivateKey echKey(echRaw);
        const uint8_t lengthByte = pool.next();
        const uint8_t configID = pool.next();
        const std::size_t payloadLength = 144 | ((lengthByte & 7u) << 5);
        TLSBytes data = {0, 0, 1, 0, 1, configID};
        put16(data, 32);
        data.insert(data.end(), echKey.publicKey().begin(), echKey.publicKey().end());
        put16(data, payloadLength);
        const TLSBytes payload = pool.bytes(payloadLength);
        data.insert(data.end(), payload.begin(), payload.end());
        add(Extension::encryptedClientHello, std::move(data));
    }
    add(Extension::renegotiationInfo, {0});

    for (std::size_t n = extensions.size(); n >= 2; --n) {
        const std::size_t h = pool.next();
        const std::size_t l = pool.next();
        std::size_t r = h * 256 + l;
        if (r >= n) r %= n;
        if (r != n - 1) std::swap(extensions[n - 1], extensions[r]);
    }

    TLSBytes block;
    std::vector<uint16_t> order;
    put16(block, grease[2]);
    put16(block, 0);
    order.push_back(grease[2]);
    for (const auto& [type, data] : extensions) {
        put16(block, static_cast<uint16_t>(type));
        put16(block, data.size());
        block.insert(block.end(), data.begin(), data.end());
        order.push_back(static_cast<uint16_t>(type));
    }
    put16(block, grease[3]);
    block.insert(block.end(), {0, 1, 0});
    order.push_back(grease[3]);
    // Only a long ALPN list can push the block past its 2-byte length; refused, never truncated.
    if (block.size() > 0xffff) throw TLS13Error::alpnListTooLong(block.size());

    TLSBytes body = {3, 3};
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(32);
    body.insert(body.end(), sessionIDByteCount, 0);
    putList16(body, {grease[0], 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                     0xc014, 0x009c, 0x009d, 0x002f, 0x0035});
    body.insert(body.end(), {1, 0});
    put16(body, block.size());
    body.insert(body.end(), block.begin(), block.end());

    TLSBytes message = {1, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                        static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());

    return TLS13ClientHello{std::move(message), random,         std::move(x25519Key), std::move(hybridKey),
                            std::move(kemKey),  std::move(order), alpnProtocols};
}

} // namespace muvelo
