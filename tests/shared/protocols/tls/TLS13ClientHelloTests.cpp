// The ClientHello, byte for byte for a fixed random source, and its rules on names, ALPN, GREASE and
// the extension order.

#include "shared/protocols/tls/TLS13ClientHello.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <set>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;
using tlstest::errorOf;
using tlstest::scriptedEnvironment;

// X25519 keys of the Diffie-Hellman example of RFC 7748, section 6.1.
const char* alicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* alicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* bobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* bobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

TLSBytes bytesOf(const std::string& text) { return TLSBytes(text.begin(), text.end()); }

std::string length16(const std::string& hexBody) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04zx", hex(hexBody).size());
    return buffer + hexBody;
}

// The pool's first refill is drawn from its end: GREASE bytes 00, 11, 22, 32, 04 give 0a0a, 1a1a,
// 2a2a, 2a2a (turned into 3a3a) and 4a4a; all later pool bytes are zero, so the ECH payload is 144
// bytes with config id 0, and every shuffle draw is 0, which moves the first extension to the end.
ProxyCodecEnvironment fixedEnvironment() {
    TLSBytes pool(32, 0);
    pool[31] = 0x00, pool[30] = 0x11, pool[29] = 0x22, pool[28] = 0x32, pool[27] = 0x04;
    return scriptedEnvironment({pool, TLSBytes(32, 0x11), hex(alicePrivate), hex(bobPrivate), TLSBytes(144, 0xee)});
}

TEST(TLS13ClientHelloTest, FixedRandomnessGivesTheExactHello) {
    const TLS13ClientHello hello =
        TLS13ClientHello::make("Example.COM", std::nullopt, fixedEnvironment(), {bytesOf("http/1.1")});

    std::string trustAnchors;
    for (const char* last : {"01", "06", "0d", "0e", "0f", "12", "13", "14"}) trustAnchors += std::string("0582df1302") + last;
    for (const char* last : {"07", "08", "09", "0a", "0b", "0c", "0d", "12", "13"})
        trustAnchors += std::string("08839a648c9b2d01") + last;
    for (const char* last : {"01", "04", "05", "06", "07", "08", "0a", "0b", "0c", "0d", "0f"})
        trustAnchors += std::string("04d67909") + last;
    ASSERT_EQ(hex(trustAnchors).size(), 184u);

    const std::string extensions = std::string("2a2a0000") +                          // leading GREASE
                                   "0005000501000000 00" +                             // status_request
                                   "000a000a00081a1a001d00170018" +                    // supported_groups
                                   "000b00020100" +                                    // ec_point_formats
                                   "000d001a00184a4a09040905090604030804040105030805050108060601" +
                                   "0010000b000908687474702f312e31" +                  // ALPN
                                   "00120000" + "00170000" + "001b0003020002" + "00230000" +
                                   "002b0007060a0a03040303" +                          // supported_versions
                                   "002d00020101" +                                    // psk_key_exchange_modes
                                   "0033002b00291a1a000100001d0020" + alicePublic +    // key_share
                                   "ca3400ba00b8" + trustAnchors +                     // trust_anchors
                                   "fe0d00ba0000010001000020" + bobPublic + "0090" + std::string(288, 'e') +
                                   "ff01000100" +                                      // renegotiation_info
                                   "00000010000e00000b6578616d706c652e636f6d" +        // server_name, shuffled last
                                   "3a3a000100";                                       // trailing GREASE
    const std::string body = "0303" + std::string(64, '1') + "20" + std::string(64, '0') +
                             "00200a0a130113021303c02bc02fc02cc030cca9cca8c013c014009c009d002f0035" + "0100" +
                             length16(extensions);
    const std::string message = "0100" + length16(body);
    EXPECT_EQ(toHex(hello.message), toHex(hex(message)));

    EXPECT_EQ(hello.extensionOrder,
              (std::vector<uint16_t>{0x2a2a, 5, 10, 11, 13, 16, 18, 23, 27, 35, 43, 45, 51, 51764, 65037, 65281, 0,
                                     0x3a3a}));
    EXPECT_EQ(toHex(hello.random), std::string(64, '1'));
    EXPECT_EQ(toHex(hello.x25519Key.publicKey()), alicePublic);
    EXPECT_FALSE(hello.kemKey);
    EXPECT_FALSE(hello.hybridX25519Key);
}

TEST(TLS13ClientHelloTest, TheHybridShareStandsBetweenGreaseAndX25519) {
    tlstest::StandInMLKEMScope kem;
    const auto key = platform::crypto::MLKEM768::PrivateKey::generate();
    const TLSBytes encapsulationKey = key.publicKey().rawRepresentation();
    const TLS13ClientHello hello = TLS13ClientHello::make(std::nullopt, key, fixedEnvironment(), {});
    ASSERT_TRUE(hello.hybridX25519Key);
    // The hybrid key takes the third 32-byte draw, the X25519 key the second.
    EXPECT_EQ(toHex(hello.x25519Key.publicKey()), alicePublic);
    EXPECT_EQ(toHex(hello.hybridX25519Key->publicKey()), bobPublic);
    const std::string entries = "1a1a000100" + std::string("11ec04c0") + toHex(encapsulationKey) + bobPublic +
                                "001d0020" + alicePublic;
    const std::string keyShare = "0033" + length16(length16(entries));
    EXPECT_NE(toHex(hello.message).find(keyShare), std::string::npos);
    EXPECT_NE(toHex(hello.message).find("000a000c000a1a1a11ec001d00170018"), std::string::npos);
    // Without SNI or ALPN neither extension is there.
    EXPECT_EQ(std::count(hello.extensionOrder.begin(), hello.extensionOrder.end(), 0), 0);
    EXPECT_EQ(std::count(hello.extensionOrder.begin(), hello.extensionOrder.end(), 16), 0);
}

TEST(TLS13ClientHelloTest, ServerNamesAndALPNAreCheckedNeverCut) {
    const auto env = ProxyCodecEnvironment::system();
    const struct {
        std::string name;
        bool valid;
    } names[] = {
        {std::string(253, 'a'), true}, {std::string(254, 'a'), false}, {"example.com.", false},
        {"exa mple.com", false},       {"", false},                     {"b\xc3\xa4r.example", false},
        {"10.0.0.1", true},
    };
    for (const auto& n : names) {
        if (n.valid) EXPECT_NO_THROW(TLS13ClientHello::make(n.name, std::nullopt, env, {})) << n.name;
        else EXPECT_EQ(errorOf([&] { TLS13ClientHello::make(n.name, std::nullopt, env, {}); }),
                       TLS13Error::invalidServerName())
            << n.name;
    }
    EXPECT_EQ(TLS13ClientHello::serverNameBytes("WWW.Example.Org"), bytesOf("www.example.org"));

    EXPECT_NO_THROW(TLS13ClientHello::make(std::nullopt, std::nullopt, env, {TLSBytes(255, 'x')}));
    EXPECT_EQ(errorOf([&] { TLS13ClientHello::make(std::nullopt, std::nullopt, env, {TLSBytes(256, 'x')}); }),
              TLS13Error::invalidALPNProtocol(256));
    EXPECT_EQ(errorOf([&] { TLS13ClientHello::make(std::nullopt, std::nullopt, env, {TLSBytes{}}); }),
              TLS13Error::invalidALPNProtocol(0));
    const std::vector<TLSBytes> tooMany(300, TLSBytes(250, 'y'));
    EXPECT_EQ(errorOf([&] { TLS13ClientHello::make(std::nullopt, std::nullopt, env, tooMany); }).errorCase(),
              TLS13Error::Case::invalidALPNProtocol);

    // application_settings follows "h2" alone.
    const auto h2 = TLS13ClientHello::make(std::nullopt, std::nullopt, env, TLS13ClientHello::defaultALPN());
    EXPECT_NE(toHex(h2.message).find("44cd00050003026832"), std::string::npos);
    const auto http1 = TLS13ClientHello::make(std::nullopt, std::nullopt, env, {bytesOf("http/1.1")});
    EXPECT_EQ(std::count(http1.extensionOrder.begin(), http1.extensionOrder.end(), 17613), 0);
}

TEST(TLS13ClientHelloTest, RealRandomnessVariesEverythingButTheShape) {
    const auto env = ProxyCodecEnvironment::system();
    std::set<TLSBytes> messages;
    std::set<std::vector<uint16_t>> orders;
    std::set<uint16_t> firstGrease;
    for (int i = 0; i < 16; ++i) {
        const auto hello = TLS13ClientHello::make("example.com", std::nullopt, env, TLS13ClientHello::defaultALPN());
        messages.insert(hello.message);
        orders.insert(hello.extensionOrder);
        firstGrease.insert(hello.extensionOrder.front());
        ASSERT_GE(hello.extensionOrder.size(), 3u);
        EXPECT_EQ(hello.extensionOrder.front() & 0x0f0f, 0x0a0a);
        EXPECT_EQ(hello.extensionOrder.back() & 0x0f0f, 0x0a0a);
        EXPECT_NE(hello.extensionOrder.front(), hello.extensionOrder.back());
        for (std::size_t j = TLS13ClientHello::sessionIDOffset; j < TLS13ClientHello::sessionIDOffset + 32; ++j)
            EXPECT_EQ(hello.message[j], 0);
        EXPECT_EQ(hello.message[TLS13ClientHello::sessionIDOffset - 1], 32);
    }
    EXPECT_EQ(messages.size(), 16u);
    EXPECT_GT(orders.size(), 1u);
    EXPECT_GT(firstGrease.size(), 1u);
}

} // namespace
} // namespace muvelo
