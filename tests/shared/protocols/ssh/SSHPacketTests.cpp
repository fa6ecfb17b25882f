#include "shared/protocols/ssh/SSHChaCha20Poly1305.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHPacket.h"

#include "tests/shared/protocols/ssh/SSHTestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace muvelo {
namespace {

using ssh_test::hex;

Bytes counting(uint8_t from, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(from + i);
    return out;
}

ProxyCodecEnvironment fixedPadding() {
    ProxyCodecEnvironment environment;
    environment.randomBytes = [](int64_t count) { return Bytes(static_cast<std::size_t>(count), 0xAA); };
    return environment;
}

// Keys whose bytes count up from 0: the encryption key first, then the IV, then the MAC key.
SSHDirectionKeys countingKeys(SSHCipher cipher, std::optional<SSHMAC> mac) {
    SSHDirectionKeys keys{cipher, mac, counting(0, keyByteCount(cipher)), {}, {}};
    keys.iv = counting(static_cast<uint8_t>(keys.encryptionKey.size()), ivByteCount(cipher));
    if (mac) keys.macKey = counting(32, macByteCount(*mac));
    return keys;
}

template <class Case> void expectSSHError(const std::function<void()>& action, const std::string& plain = "") {
    try {
        action();
        ADD_FAILURE() << "no error";
    } catch (const SSHError& e) {
        EXPECT_TRUE(e.is<Case>()) << e.what();
        if (!plain.empty()) {
            EXPECT_EQ(e.plainText(), plain);
        }
    }
}

struct Protection {
    const char* name;
    SSHCipher cipher;
    std::optional<SSHMAC> mac;
};
const Protection protections[] = {
    {"aes128-gcm", SSHCipher::aes128GCM, std::nullopt},
    {"aes256-gcm", SSHCipher::aes256GCM, std::nullopt},
    {"chacha20-poly1305", SSHCipher::chacha20Poly1305, std::nullopt},
    {"aes128-ctr etm256", SSHCipher::aes128CTR, SSHMAC::hmacSHA256ETM},
    {"aes256-ctr etm512", SSHCipher::aes256CTR, SSHMAC::hmacSHA512ETM},
    {"aes128-ctr mte256", SSHCipher::aes128CTR, SSHMAC::hmacSHA256},
    {"aes256-ctr mte512", SSHCipher::aes256CTR, SSHMAC::hmacSHA512},
};

// Vectors worked independently from the constructions (RFC 5647, RFC 4344 with RFC 6668, the
// chacha20-poly1305@openssh.com layout): one NEWKEYS payload padded with 0xAA bytes.
TEST(SSHPacket, SealsFixedVectorsAndOpensThem) {
    struct Case {
        const char* name;
        std::optional<SSHDirectionKeys> keys;
        uint32_t sequenceNumber;
        const char* packet;
    };
    const Case cases[] = {
        {"none", std::nullopt, 0, "0000000c0a15aaaaaaaaaaaaaaaaaaaa"},
        {"chacha20-poly1305", countingKeys(SSHCipher::chacha20Poly1305, std::nullopt), 7,
         "a39afca22e53bfe9e42980f4b51c7b215ed298eebe200adb9f339740"},
        {"aes128-gcm", countingKeys(SSHCipher::aes128GCM, std::nullopt), 0,
         "00000010ca3ba905a5e51c45bd77f75f6d8d4194a173521c461f2fae3695fa67aa51402e"},
        {"aes128-ctr etm", countingKeys(SSHCipher::aes128CTR, SSHMAC::hmacSHA256ETM), 3,
         "0000001009eb45de4b7fa9c43aa444bb243e38398218fff2c92557544cf14bc518c79e9cff4b09c8ef257b9ad16477be9d4cd0e1"},
        {"aes128-ctr mte", countingKeys(SSHCipher::aes128CTR, SSHMAC::hmacSHA256), 3,
         "07feef78ebc0a9c43aa444bb243e3839a97299fa6c43b64dc9ac5569f2551193e918f3034e5e32887d4feefaa1377502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cipher = c.keys ? SSHPacketCipher(*c.keys) : SSHPacketCipher::none();
        SSHPacketSealer sealer{c.sequenceNumber, false, cipher, fixedPadding()};
        EXPECT_EQ(sealer.seal(Bytes{0x15}), hex(c.packet));
        EXPECT_EQ(sealer.sequenceNumber, c.sequenceNumber + 1);

        SSHPacketOpener opener;
        opener.cipher = cipher;
        opener.sequenceNumber = c.sequenceNumber;
        opener.feed(hex(c.packet));
        const auto payload = opener.nextPayload();
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->first, Bytes{0x15});
        EXPECT_EQ(payload->second, c.sequenceNumber);
        EXPECT_FALSE(opener.nextPayload());
    }
}

TEST(SSHPacket, PaddingAndSizesPerProtection) {
    struct Case {
        std::optional<Protection> protection;
        std::size_t padding;
        std::size_t wire;
    };
    const Case cases[] = {
        {std::nullopt, 10, 16},
        {protections[0], 14, 36},
        {protections[2], 6, 28},
        {protections[5], 10, 48},
        {protections[3], 14, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protection ? c.protection->name : "none");
        auto cipher = c.protection ? SSHPacketCipher(countingKeys(c.protection->cipher, c.protection->mac))
                                   : SSHPacketCipher::none();
        EXPECT_EQ(sshPaddingLength(1, cipher.blockSize(), cipher.lengthIsAligned()), c.padding);
        SSHPacketSealer sealer{0, false, cipher, fixedPadding()};
        EXPECT_EQ(sealer.seal(Bytes{1}).size(), c.wire);
    }
    for (std::size_t payload = 1; payload < 64; ++payload) {
        for (std::size_t block : {8u, 16u}) {
            for (bool counts : {false, true}) {
                const auto padding = sshPaddingLength(payload, block, counts);
                EXPECT_GE(padding, 4u);
                EXPECT_LT(padding, block + 4);
                EXPECT_EQ((payload + padding + (counts ? 5 : 1)) % block, 0u);
            }
        }
    }
}

TEST(SSHPacket, EveryProtectionRoundTripsWholeAndByteByByte) {
    for (const auto& p : protections) {
        SCOPED_TRACE(p.name);
        const auto keys = countingKeys(p.cipher, p.mac);
        SSHPacketSealer sealer{0, false, SSHPacketCipher(keys), fixedPadding()};
        SSHPacketOpener opener;
        opener.cipher = SSHPacketCipher(keys);
        const std::vector<Bytes> payloads = {Bytes{1}, counting(9, 1000), Bytes(sshMaximumPacketBytes - 100, 3)};
        Bytes wire;
        for (const auto& payload : payloads) {
            auto packet = sealer.seal(payload);
            wire.insert(wire.end(), packet.begin(), packet.end());
        }
        opener.feed(wire);
        for (uint32_t i = 0; i < payloads.size(); ++i) {
            const auto got = opener.nextPayload();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->first, payloads[i]);
            EXPECT_EQ(got->second, i);
        }
        EXPECT_FALSE(opener.nextPayload());

        // One byte at a time: nothing until the last MAC byte, and the length is decrypted once only.
        const auto packet = sealer.seal(counting(0, 100));
        for (std::size_t i = 0; i + 1 < packet.size(); ++i) {
            opener.feed(SSHByteView(packet).subspan(i, 1));
            EXPECT_FALSE(opener.nextPayload());
        }
        opener.feed(SSHByteView(packet).last(1));
        const auto got = opener.nextPayload();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, counting(0, 100));
        EXPECT_EQ(got->second, 3u);
    }
}

// Reads handed over whole are opened where they lie: split in two at every byte (and with a copied
// piece between two kept ones), the packets still open in order, each once (with every spent read
// handed back and overwritten), their payloads gather
// into the read's own buffer, and a tampered MAC in the kept read is refused after the packets before
// it opened.
TEST(SSHPacket, ReadsKeptWholeOpenAtEverySplit) {
    const std::vector<Bytes> payloads = {counting(5, 300), Bytes{7}, counting(1, 500)};
    for (const auto& p : protections) {
        SCOPED_TRACE(p.name);
        const auto keys = countingKeys(p.cipher, p.mac);
        SSHPacketSealer sealer{9, false, SSHPacketCipher(keys), fixedPadding()};
        Bytes wire;
        for (const auto& payload : payloads) {
            const auto packet = sealer.seal(payload);
            wire.insert(wire.end(), packet.begin(), packet.end());
        }
        const auto open = [&](const std::vector<std::pair<std::size_t, bool>>& pieces) {
            SSHPacketOpener opener;
            opener.cipher = SSHPacketCipher(keys);
            opener.sequenceNumber = 9;
            std::vector<std::pair<Bytes, uint32_t>> got;
            std::size_t at = 0;
            using Storage = std::pair<const uint8_t*, std::size_t>;
            std::optional<Storage> lastKept;
            for (const auto& [end, kept] : pieces) {
                const SSHByteView piece = SSHByteView(wire).subspan(at, end - at);
                at = end;
                if (kept) {
                    Bytes read(piece.begin(), piece.end());
                    const Storage storage{read.data(), read.size()};
                    Bytes spent = opener.feed(std::move(read));
                    // The read kept before comes back whole, and is reused at once as a pool would:
                    // what was left of it unopened must have been copied out already.
                    if (lastKept) {
                        EXPECT_EQ(Storage(spent.data(), spent.size()), *lastKept);
                    }
                    std::fill(spent.begin(), spent.end(), uint8_t(0xEE));
                    lastKept = storage;
                } else {
                    opener.feed(piece);
                    lastKept.reset();
                }
                while (auto next = opener.nextPayloadView())
                    got.emplace_back(Bytes(next->first.begin(), next->first.end()), next->second);
            }
            return got;
        };
        // Each read's payloads gathered where they lie (those of a packet that spans reads are not in
        // the kept read, so they are copied), then taken as one buffer with the rest still to open.
        const auto gather = [&](std::size_t split) {
            SSHPacketOpener opener;
            opener.cipher = SSHPacketCipher(keys);
            opener.sequenceNumber = 9;
            Bytes joined;
            for (const auto& [from, to] : {std::pair{std::size_t(0), split}, std::pair{split, wire.size()}}) {
                opener.feed(Bytes(wire.begin() + std::ptrdiff_t(from), wire.begin() + std::ptrdiff_t(to)));
                Bytes copied;
                while (auto next = opener.nextPayloadView()) {
                    if (!opener.gatherInPlace(next->first)) {
                        EXPECT_TRUE(copied.empty());
                        copied.assign(next->first.begin(), next->first.end());
                    }
                }
                const Bytes gathered = opener.takeGathered();
                joined.insert(joined.end(), copied.begin(), copied.end());
                joined.insert(joined.end(), gathered.begin(), gathered.end());
            }
            return joined;
        };
        Bytes allPayloads;
        for (const auto& payload : payloads) allPayloads.insert(allPayloads.end(), payload.begin(), payload.end());
        const std::vector<std::pair<Bytes, uint32_t>> expected = {{payloads[0], 9}, {payloads[1], 10}, {payloads[2], 11}};
        for (std::size_t split = 0; split <= wire.size(); ++split) {
            ASSERT_EQ(open({{split, true}, {wire.size(), true}}), expected) << "split at " << split;
            const std::size_t later = std::min(wire.size(), split + 37);
            ASSERT_EQ(open({{split, true}, {later, false}, {wire.size(), true}}), expected) << "split at " << split;
            ASSERT_EQ(gather(split), allPayloads) << "split at " << split;
        }

        SSHPacketOpener opener;
        opener.cipher = SSHPacketCipher(keys);
        opener.sequenceNumber = 9;
        Bytes tampered = wire;
        tampered.back() ^= 0x01;
        opener.feed(std::move(tampered));
        ASSERT_TRUE(opener.nextPayloadView());
        ASSERT_TRUE(opener.nextPayloadView());
        expectSSHError<SSHError::IntegrityCheckFailed>([&] { opener.nextPayloadView(); });
    }
}

// A payload given as a head and a tail (the tail sealed from where it lies) is the packet of the same
// payload whole, for every protection and split, and appends after what the output already holds, or is
// written over the bytes a room holds.
TEST(SSHPacket, HeadAndTailSealAsTheWholePayload) {
    const Bytes payload = counting(3, 1000);
    for (const auto& protection : protections) {
        SCOPED_TRACE(protection.name);
        const SSHPacketCipher cipher(countingKeys(protection.cipher, protection.mac));
        SSHPacketSealer whole{5, false, cipher, fixedPadding()};
        const Bytes expected = whole.seal(payload);
        for (const std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(16),
                                        std::size_t(999), std::size_t(1000)}) {
            SCOPED_TRACE(split);
            SSHPacketSealer sealer{5, false, cipher, fixedPadding()};
            Bytes out{0xEE, 0xEF};
            const SSHByteView view(payload);
            sealer.sealAppending(out, view.first(split), view.subspan(split));
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), (Bytes{0xEE, 0xEF}));
            EXPECT_EQ(Bytes(out.begin() + 2, out.end()), expected);
            EXPECT_EQ(sealer.sequenceNumber, 6u);
        }
        // Sealed over room that holds bytes already: the bytes before the packet stay, the room's old
        // bytes never show through, and the room grows only by what the packet needs past its end.
        struct Room {
            const char* name;
            std::size_t at;
            std::size_t size;
        };
        const Room rooms[] = {
            {"empty", 0, 0},
            {"longer than the packet", 3, 3 + expected.size() + 40},
            {"exactly the packet", 3, 3 + expected.size()},
            {"shorter than the packet", 3, 3 + expected.size() / 2},
            {"only what lies before", 3, 3},
        };
        for (const Room& r : rooms) {
            SCOPED_TRACE(r.name);
            SSHPacketSealer sealer{5, false, cipher, fixedPadding()};
            Bytes room(r.size, 0xA5);
            for (std::size_t i = 0; i < r.at; ++i) room[i] = static_cast<uint8_t>(i);
            const SSHByteView view(payload);
            const std::size_t end = sealer.sealInto(room, r.at, view.first(9), view.subspan(9));
            ASSERT_EQ(end, r.at + expected.size());
            EXPECT_EQ(room.size(), std::max(r.size, end));
            for (std::size_t i = 0; i < r.at; ++i) EXPECT_EQ(room[i], i);
            EXPECT_EQ(Bytes(room.begin() + std::ptrdiff_t(r.at), room.begin() + std::ptrdiff_t(end)), expected);
            EXPECT_EQ(sealer.sequenceNumber, 6u);
        }
    }
    // A payload it refuses leaves the room and the sequence number as they were.
    SSHPacketSealer sealer{5, false, SSHPacketCipher::none(), fixedPadding()};
    Bytes room(64, 0xA5);
    expectSSHError<SSHError::MalformedPacket>([&] { sealer.sealInto(room, 10, {}); });
    EXPECT_EQ(room, Bytes(64, 0xA5));
    EXPECT_EQ(sealer.sequenceNumber, 5u);
}

TEST(SSHPacket, FlippedBitsAreRefused) {
    for (const auto& p : protections) {
        SCOPED_TRACE(p.name);
        const auto keys = countingKeys(p.cipher, p.mac);
        SSHPacketSealer sealer{41, false, SSHPacketCipher(keys), fixedPadding()};
        const auto packet = sealer.seal(counting(0, 40));
        const std::size_t macLength = SSHPacketCipher(keys).macLength();
        std::vector<std::size_t> positions = {packet.size() - 1, packet.size() - macLength, packet.size() - macLength - 1, 20};
        // Where the length travels authenticated, flipping it must fail the check as well.
        if (!p.mac || isEncryptThenMAC(*p.mac)) positions.push_back(3);
        for (auto position : positions) {
            auto tampered = packet;
            tampered[position] ^= 0x01;
            SSHPacketCipher cipher(keys);
            const uint32_t length = static_cast<uint32_t>(packet.size() - 4 - macLength);
            expectSSHError<SSHError::IntegrityCheckFailed>([&] {
                auto head = cipher.revealHead(SSHByteView(tampered).first(cipher.headLength()), 41);
                cipher.open(tampered, length, head, 41);
            });
        }
        // The right packet under the wrong sequence number.
        if (p.cipher != SSHCipher::aes128GCM && p.cipher != SSHCipher::aes256GCM) {
            SSHPacketOpener opener;
            opener.cipher = SSHPacketCipher(keys);
            opener.sequenceNumber = 42;
            opener.feed(packet);
            // Refused, or (a length decrypted under the wrong number) waiting for bytes that never come.
            try {
                EXPECT_FALSE(opener.nextPayload()) << "opened under the wrong sequence number";
            } catch (const SSHError&) {
            }
        }
    }
}

TEST(SSHPacket, LengthLimitsAreCheckedBeforeTheRestArrives) {
    struct Case {
        const char* name;
        std::optional<Protection> protection;
        uint32_t length;
        std::optional<std::string> error;  // nothing: accepted, waiting for the rest
    };
    const Case cases[] = {
        {"none largest", std::nullopt, 262140, std::nullopt},
        {"none one more", std::nullopt, 262141, "the server sent a packet of 262141 bytes, over what Muvelo reads"},
        {"none hostile", std::nullopt, 0xffffffff, "the server sent a packet of 4294967295 bytes, over what Muvelo reads"},
        {"none 5", std::nullopt, 5, "the server sent a broken packet (a length of 5)"},
        {"none misaligned", std::nullopt, 13, "the server sent a broken packet (a length of 13)"},
        {"gcm largest", protections[0], 262112, std::nullopt},
        {"gcm size limit but misaligned", protections[0], 262124, "the server sent a broken packet (a length of 262124)"},
        {"gcm over", protections[0], 262125, "the server sent a packet of 262125 bytes, over what Muvelo reads"},
        {"gcm 20", protections[0], 20, "the server sent a broken packet (a length of 20)"},
        {"etm512 largest", protections[4], 262064, std::nullopt},
        {"etm512 over", protections[4], 262077, "the server sent a packet of 262077 bytes, over what Muvelo reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SSHPacketOpener opener;
        if (c.protection) opener.cipher = SSHPacketCipher(countingKeys(c.protection->cipher, c.protection->mac));
        Bytes head;
        sshAppendUInt32(head, c.length);
        opener.feed(head);
        if (!c.error) {
            EXPECT_FALSE(opener.nextPayload());
            EXPECT_EQ(opener.pendingLength, c.length);
            continue;
        }
        try {
            opener.nextPayload();
            ADD_FAILURE() << "accepted";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.plainText(), *c.error);
        }
    }
}

TEST(SSHPacket, PaddingRulesOnReceipt) {
    struct Case {
        const char* packet;
        const char* error;
    };
    const Case cases[] = {
        {"0000000c03151515151515151515aaaaaa", "the server sent a broken packet (padding of 3 bytes in a packet of 12)"},
        {"0000000c0baaaaaaaaaaaaaaaaaaaaaaaa", "the server sent a broken packet (padding of 11 bytes in a packet of 12)"},
        {"0000000cffaaaaaaaaaaaaaaaaaaaaaaaa", "the server sent a broken packet (padding of 255 bytes in a packet of 12)"},
    };
    for (const auto& c : cases) {
        SSHPacketOpener opener;
        opener.feed(hex(c.packet));
        expectSSHError<SSHError::MalformedPacket>([&] { opener.nextPayload(); }, c.error);
        EXPECT_EQ(opener.sequenceNumber, 0u);
    }
}

TEST(SSHPacket, PayloadLimitsAndSequenceWrap) {
    SSHPacketSealer sealer{5, false, SSHPacketCipher::none(), fixedPadding()};
    EXPECT_NO_THROW(sealer.seal(Bytes(sshMaximumPacketBytes, 1)));
    expectSSHError<SSHError::MalformedPacket>([&] { sealer.seal(Bytes(sshMaximumPacketBytes + 1, 1)); },
                                              "the server sent a broken packet (a payload of 262145 bytes to send)");
    expectSSHError<SSHError::MalformedPacket>([&] { sealer.seal(Bytes{}); },
                                              "the server sent a broken packet (a payload of 0 bytes to send)");
    EXPECT_EQ(sealer.sequenceNumber, 6u);

    const auto keys = countingKeys(SSHCipher::chacha20Poly1305, std::nullopt);
    SSHPacketSealer wrapping{0xffffffff, false, SSHPacketCipher(keys), fixedPadding()};
    SSHPacketOpener opener;
    opener.cipher = SSHPacketCipher(keys);
    opener.sequenceNumber = 0xffffffff;
    opener.feed(wrapping.seal(Bytes{1}));
    opener.feed(wrapping.seal(Bytes{2}));
    EXPECT_EQ(wrapping.sequenceNumber, 1u);
    EXPECT_TRUE(wrapping.hasWrapped);
    EXPECT_EQ(opener.nextPayload()->second, 0xffffffffu);
    EXPECT_EQ(opener.nextPayload()->second, 0u);
    EXPECT_TRUE(opener.hasWrapped);
}

TEST(SSHPacket, GCMInvocationCounterWrapsAndOrdersPackets) {
    auto keys = countingKeys(SSHCipher::aes128GCM, std::nullopt);
    std::fill(keys.iv.begin() + 4, keys.iv.end(), 0xff);
    SSHPacketSealer sealer{0, false, SSHPacketCipher(keys), fixedPadding()};
    EXPECT_EQ(sealer.cipher.invocationCounter(), 0xffffffffffffffffu);
    const auto first = sealer.seal(Bytes{1});
    EXPECT_EQ(sealer.cipher.invocationCounter(), 0u);
    const auto second = sealer.seal(Bytes{2});

    SSHPacketOpener outOfOrder;
    outOfOrder.cipher = SSHPacketCipher(keys);
    outOfOrder.feed(second);
    expectSSHError<SSHError::IntegrityCheckFailed>([&] { outOfOrder.nextPayload(); });

    SSHPacketOpener opener;
    opener.cipher = SSHPacketCipher(keys);
    opener.feed(first);
    opener.feed(second);
    EXPECT_EQ(opener.nextPayload()->first, Bytes{1});
    EXPECT_EQ(opener.nextPayload()->first, Bytes{2});
}

TEST(SSHPacket, LengthIsInClearOnlyWithEncryptThenMAC) {
    for (auto mac : {SSHMAC::hmacSHA256ETM, SSHMAC::hmacSHA256}) {
        SSHPacketSealer sealer{0, false, SSHPacketCipher(countingKeys(SSHCipher::aes128CTR, mac)), fixedPadding()};
        const auto packet = sealer.seal(Bytes(30, 1));
        const Bytes clearLength = {0, 0, 0, static_cast<uint8_t>(isEncryptThenMAC(mac) ? 48 : 44)};
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4) == clearLength, isEncryptThenMAC(mac)) << wireName(mac);
    }
}

TEST(SSHPacketCipher, NamesAndDescriptions) {
    for (auto cipher : allSSHCiphers) EXPECT_EQ(sshCipherNamed(wireName(cipher)), cipher);
    for (auto mac : allSSHMACs) EXPECT_EQ(sshMACNamed(wireName(mac)), mac);
    EXPECT_FALSE(sshCipherNamed("AES128-CTR"));
    EXPECT_FALSE(sshCipherNamed("aes192-ctr"));
    EXPECT_FALSE(sshMACNamed("HMAC-SHA2-256"));
    EXPECT_FALSE(sshMACNamed("hmac-sha1"));

    EXPECT_EQ(countingKeys(SSHCipher::aes256GCM, std::nullopt).description(),
              "SSHDirectionKeys(aes256-gcm@openssh.com, AEAD)");
    EXPECT_EQ(countingKeys(SSHCipher::aes128CTR, SSHMAC::hmacSHA512).description(),
              "SSHDirectionKeys(aes128-ctr, hmac-sha2-512)");
    EXPECT_EQ(SSHPacketCipher::none().description(), "SSHPacketCipher(none)");
    EXPECT_EQ(SSHPacketCipher(countingKeys(SSHCipher::aes128GCM, std::nullopt)).description(), "SSHPacketCipher(AES-GCM)");
    EXPECT_EQ(SSHPacketCipher(countingKeys(SSHCipher::chacha20Poly1305, std::nullopt)).description(),
              "SSHPacketCipher(ChaCha20-Poly1305)");
    EXPECT_EQ(SSHPacketCipher(countingKeys(SSHCipher::aes256CTR, SSHMAC::hmacSHA512)).description(),
              "SSHPacketCipher(AES-CTR, hmac-sha2-512)");
}

TEST(SSHPacketCipher, KeysOfTheWrongShapeAreRefused) {
    auto shortIV = countingKeys(SSHCipher::aes128GCM, std::nullopt);
    shortIV.iv.pop_back();
    auto halfChaChaKey = countingKeys(SSHCipher::chacha20Poly1305, std::nullopt);
    halfChaChaKey.encryptionKey.resize(32);
    auto ctrWithoutMAC = countingKeys(SSHCipher::aes128CTR, std::nullopt);
    auto shortMACKey = countingKeys(SSHCipher::aes256CTR, SSHMAC::hmacSHA512);
    shortMACKey.macKey.pop_back();
    auto gcmWithMAC = countingKeys(SSHCipher::aes256GCM, SSHMAC::hmacSHA256);
    for (const auto& keys : {shortIV, halfChaChaKey, ctrWithoutMAC, shortMACKey, gcmWithMAC}) {
        expectSSHError<SSHError::CryptoFailed>([&] { SSHPacketCipher cipher(keys); });
    }
    expectSSHError<SSHError::CryptoFailed>([] { SSHChaCha20Poly1305 cipher(Bytes(63, 1)); });
}

TEST(SSHChaCha20Poly1305, BlockVector) {
    // RFC 8439 A.1, vector 1.
    const auto block = sshChaCha20Block(Bytes(32, 0), 0);
    EXPECT_EQ(Bytes(block.begin(), block.end()),
              hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                  "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
}

TEST(SSHChaCha20Poly1305, ByteHelpersAndNonceDependence) {
    EXPECT_EQ(sshXorBytes(hex("01020304"), Bytes(64, 0xff)), hex("fefdfcfb"));
    EXPECT_FALSE(sshConstantTimeEquals(Bytes(16, 1), Bytes(15, 1)));
    EXPECT_TRUE(sshConstantTimeEquals(Bytes{}, Bytes{}));
    EXPECT_TRUE(sshConstantTimeEquals(Bytes(33, 7), Bytes(33, 7)));
    Bytes different(33, 7);
    different.back() = 8;
    EXPECT_FALSE(sshConstantTimeEquals(Bytes(33, 7), different));

    SSHChaCha20Poly1305 cipher(counting(0, 64));
    const Bytes length = {0, 0, 0, 16};
    const Bytes body(16, 5);
    const auto a = cipher.seal(length, body, 9);
    const auto b = cipher.seal(length, body, 10);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 4), Bytes(b.begin(), b.begin() + 4));
    EXPECT_NE(Bytes(a.begin() + 4, a.begin() + 20), Bytes(b.begin() + 4, b.begin() + 20));
    EXPECT_EQ(cipher.open(a, 16, 9), body);
    expectSSHError<SSHError::IntegrityCheckFailed>([&] { cipher.open(a, 16, 10); });
    const auto clear = cipher.decryptLength(SSHByteView(a).first(4), 9);
    EXPECT_EQ(Bytes(clear.begin(), clear.end()), length);
}

} // namespace
} // namespace muvelo
