#include "shared/protocols/ssh/SSHMessage.h"

#include "tests/shared/protocols/ssh/SSHTestBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

using ssh_test::hex;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes str(std::string_view text) {
    Bytes out;
    sshAppendString(out, text);
    return out;
}

TEST(SSHWire, MPIntAndIntegerEncodings) {
    struct Case {
        const char* magnitude;
        const char* written;
    };
    const Case cases[] = {{"80", "00000002 0080"}, {"000005", "00000001 05"}, {"", "00000000"}, {"0000", "00000000"},
                          {"7f01", "00000002 7f01"}, {"ff", "00000002 00ff"}};
    for (const auto& c : cases) {
        Bytes out;
        sshAppendMPInt(out, hex(c.magnitude));
        EXPECT_EQ(out, hex(c.written)) << c.magnitude;
    }
    const auto negative = hex("00000001 80");
    SSHWireReader negativeReader(negative);
    EXPECT_FALSE(negativeReader.readMPInt());
    EXPECT_EQ(negativeReader.position(), 0u);
    const auto padded = hex("00000003 000005");
    SSHWireReader paddedReader(padded);
    EXPECT_EQ(paddedReader.readMPInt(), hex("05"));
    const auto zero = hex("00000000");
    SSHWireReader zeroReader(zero);
    EXPECT_EQ(zeroReader.readMPInt(), Bytes{});

    Bytes out;
    sshAppendUInt32(out, 0x01020304);
    sshAppendBoolean(out, true);
    sshAppendNameList(out, {"a", "", "bc"});
    EXPECT_EQ(out, hex("01020304 01 00000005 612c2c6263"));
    SSHWireReader reader(out);
    EXPECT_EQ(reader.readUInt32(), 0x01020304u);
    EXPECT_EQ(reader.readBoolean(), true);
    EXPECT_EQ(reader.readNameList(), (std::vector<std::string>{"a", "", "bc"}));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_FALSE(reader.readByte());

    // A string that says more than there is, and a name-list that is not UTF-8, leave the reader where it was.
    const auto shortString = hex("00000005 6162");
    SSHWireReader shortReader(shortString);
    EXPECT_FALSE(shortReader.readString());
    EXPECT_EQ(shortReader.position(), 0u);
    const auto badList = hex("00000002 c328");
    SSHWireReader badListReader(badList);
    EXPECT_FALSE(badListReader.readNameList());
    EXPECT_EQ(badListReader.position(), 0u);
    const auto empty = hex("00000000");
    SSHWireReader emptyReader(empty);
    EXPECT_EQ(emptyReader.readNameList(), std::vector<std::string>{});
}

TEST(SSHWire, StrictAndRepairingUTF8) {
    struct Case {
        const char* bytes;
        bool valid;
        std::string repaired;
    };
    const Case cases[] = {
        {"616263", true, "abc"},
        {"c3a9", true, "\xC3\xA9"},
        {"f09f9880", true, "\xF0\x9F\x98\x80"},
        {"c0af", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
        {"eda080", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"e282", false, "\xEF\xBF\xBD"},                            // cut short: one replacement
        {"61ff62", false, "a\xEF\xBF\xBD" "b"},
        {"f4908080", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        const auto bytes = hex(c.bytes);
        EXPECT_EQ(sshStrictUTF8(bytes).has_value(), c.valid) << c.bytes;
        EXPECT_EQ(sshRepairedUTF8(bytes), c.repaired) << c.bytes;
    }
}

TEST(SSHMessage, DisconnectVectors) {
    const SSHMessage disconnect{SSHMessage::Disconnect{{11}, "bye"}};
    EXPECT_EQ(disconnect.encoded(), hex("01 0000000b 00000003 627965 00000000"));
    EXPECT_EQ(SSHMessage::decode(hex("01 0000000b 00000003 627965")), disconnect);  // no language tag at all
    EXPECT_EQ(SSHMessage::decode(hex("01 0000000b 00000003 627965 00000002 656e")), disconnect);
    EXPECT_FALSE(SSHMessage::decode(hex("01 0000000b 00000003 627965 00000005 656e")));
    EXPECT_FALSE(SSHMessage::decode(hex("01 0000000b 00000003 627965 00")));  // a partial tag
    // A broken description is repaired rather than refused.
    EXPECT_EQ(SSHMessage::decode(hex("01 00000002 00000002 61ff")),
              (SSHMessage{SSHMessage::Disconnect{{2}, "a\xEF\xBF\xBD"}}));
}

TEST(SSHMessage, EveryCaseRoundTrips) {
    SSHKexInit kex;
    kex.cookie = Bytes(16, 0x42);
    kex.kexAlgorithms = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
    kex.hostKeyAlgorithms = {"ssh-ed25519"};
    kex.ciphersClientToServer = kex.ciphersServerToClient = {"aes128-gcm@openssh.com"};
    kex.macsClientToServer = kex.macsServerToClient = {"hmac-sha2-256"};
    kex.compressionClientToServer = kex.compressionServerToClient = {"none"};
    kex.firstKexPacketFollows = true;
    using M = SSHMessage;
    using Request = SSHUserAuthRequest;
    const std::vector<SSHMessage> messages = {
        {M::Disconnect{{14}, "no more"}},
        {M::Ignore{hex("0102")}},
        {M::Unimplemented{0xfffffffe}},
        {M::Debug{true, "hello"}},
        {M::ServiceRequest{"ssh-userauth"}},
        {M::ServiceAccept{"ssh-userauth"}},
        {M::ExtInfo{{{"server-sig-algs", Bytes{'r', 's', 'a'}}, {"ping@openssh.com", Bytes{'0'}}}}},
        {M::ExtInfo{}},
        {kex},
        {M::KeyExchangeInit{Bytes(32, 7)}},
        {SSHKeyExchangeReply{hex("0a"), hex("0b0b"), hex("0c0c0c")}},
        {Request{"me", "ssh-connection", Request::Password{{"secret"}}}},
        {Request{"me", "ssh-connection", Request::PublicKey{"rsa-sha2-256", hex("01"), std::nullopt}}},
        {Request{"me", "ssh-connection", Request::PublicKey{"ssh-ed25519", hex("01"), hex("0203")}}},
        {Request{"me", "ssh-connection", Request::KeyboardInteractive{""}}},
        {Request{"me", "ssh-connection", Request::Other{"hostbased", hex("00010203")}}},
        {Request{"me", "ssh-connection", Request::None{}}},
        {M::UserAuthFailure{{"publickey", "password"}, true}},
        {M::UserAuthBanner{"welcome"}},
        {M::UserAuthPasswordChangeRequest{"new password"}},
        {M::UserAuthInfoResponse{{{"one"}, {"two"}}}},
        {M::GlobalRequest{"keepalive@openssh.com", true, {}}},
        {M::RequestSuccess{hex("00000001")}},
        {SSHChannelOpen{SSHChannelOpen::DirectTCPIP{"example.com", 443, "127.0.0.1", 5000}, 1, 2097152, 32768}},
        {SSHChannelOpen{SSHChannelOpen::Other{"session", {}}, 3, 4, 5}},
        {SSHChannelOpenConfirmation{1, 2, 3, 4, hex("ff")}},
        {M::ChannelOpenFailure{1, {4}, "busy"}},
        {M::ChannelWindowAdjust{1, 0x80000000}},
        {M::ChannelData{7, Bytes(1000, 1)}},
        {M::ChannelExtendedData{7, 1, hex("0102")}},
        {M::ChannelEOF{1}},
        {M::ChannelClose{2}},
        {M::ChannelRequest{3, "exit-status", false, hex("00000000")}},
        {M::ChannelSuccess{4}},
        {M::ChannelFailure{5}},
        {M::Ping{hex("01")}},
        {M::Pong{hex("02")}},
        {M::Unknown{200, hex("c80102")}},
        {M::NewKeys{}},
        {M::UserAuthSuccess{}},
        {M::RequestFailure{}},
    };
    for (const auto& message : messages) {
        const auto payload = message.encoded();
        EXPECT_EQ(SSHMessage::decode(payload), message) << int(payload[0]);
        // No message tolerates bytes after its body, except those ending in the rest of the payload.
        const bool endsInRest = message.is<M::Unknown>() || message.is<M::GlobalRequest>() ||
                                message.is<M::RequestSuccess>() || message.is<SSHChannelOpenConfirmation>() ||
                                message.is<M::ChannelRequest>() ||
                                (message.is<SSHChannelOpen>() &&
                                 std::holds_alternative<SSHChannelOpen::Other>(message.as<SSHChannelOpen>()->kind)) ||
                                (message.is<Request>() &&
                                 std::holds_alternative<Request::Other>(message.as<Request>()->method));
        const bool endsInLanguage = message.is<M::Disconnect>() || message.is<M::Debug>() ||
                                    message.is<M::UserAuthBanner>() || message.is<M::UserAuthPasswordChangeRequest>() ||
                                    message.is<M::ChannelOpenFailure>();
        if (!endsInRest) {
            EXPECT_FALSE(SSHMessage::decode(payload + hex("00"))) << int(payload[0]);
        }
        // Every cut of a payload short of its whole does not decode into the same message.
        for (std::size_t cut = 1; cut < payload.size(); ++cut) {
            if (endsInLanguage && cut == payload.size() - 4) continue;  // the optional tag left out
            auto decoded = SSHMessage::decode(SSHByteView(payload).first(cut));
            EXPECT_NE(decoded, message) << int(payload[0]) << " cut at " << cut;
        }
    }
    const SSHMessage info{SSHInfoRequest{"name", "instruction", {{"Password: ", false}, {"Code: ", true}}}};
    EXPECT_EQ(SSHMessage::decode(info.encoded(), true), info);
    EXPECT_EQ(SSHMessage::knownNumbers()[60], true);
    int known = 0;
    for (bool k : SSHMessage::knownNumbers()) known += k;
    EXPECT_EQ(known, 33);
}

TEST(SSHMessage, DecodingEdgeCases) {
    using M = SSHMessage;
    EXPECT_FALSE(SSHMessage::decode({}));
    EXPECT_EQ(SSHMessage::decode(hex("15")), SSHMessage{M::NewKeys{}});
    EXPECT_FALSE(SSHMessage::decode(hex("1500")));
    EXPECT_EQ(SSHMessage::decode(hex("c80102")), (SSHMessage{M::Unknown{200, hex("c80102")}}));
    EXPECT_EQ(SSHMessage::decode(hex("c80102"))->encoded(), hex("c80102"));

    // Two commas make an empty name between them; the empty list is no names.
    EXPECT_EQ(SSHMessage::decode(hex("33") + str("a,,b") + hex("00")), (SSHMessage{M::UserAuthFailure{{"a", "", "b"}, false}}));
    EXPECT_EQ(SSHMessage::decode(hex("33") + str("") + hex("01")), (SSHMessage{M::UserAuthFailure{{}, true}}));

    // KEXINIT: a cookie cut short, and a reserved value that comes back as 0.
    EXPECT_FALSE(SSHMessage::decode(hex("14") + Bytes(15, 1)));
    Bytes kex = hex("14") + Bytes(16, 1);
    for (int i = 0; i < 10; ++i) kex = kex + str("x");
    const auto withReserved = kex + hex("00 00000007");
    const auto decoded = SSHMessage::decode(withReserved);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encoded(), kex + hex("00 00000000"));
    Bytes appended;
    decoded->as<SSHKexInit>()->append(appended);
    EXPECT_EQ(appended, decoded->encoded());

    // Info request with two prompts (echo byte 2 reads as true), or a password change request.
    const auto sixty = hex("3c") + str("n") + str("i") + str("") + hex("00000002") + str("P1") + hex("00") + str("P2") + hex("02");
    EXPECT_EQ(SSHMessage::decode(sixty, true),
              (SSHMessage{SSHInfoRequest{"n", "i", {{"P1", false}, {"P2", true}}}}));
    EXPECT_FALSE(SSHMessage::decode(sixty, false));
    EXPECT_EQ(SSHMessage::decode(hex("3c") + str("new"), false), (SSHMessage{M::UserAuthPasswordChangeRequest{"new"}}));

    // A password request in its change form becomes another method with the bytes after the name.
    const auto change = hex("01") + str("old") + str("new");
    const auto request = SSHMessage::decode(hex("32") + str("u") + str("ssh-connection") + str("password") + change);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->as<SSHUserAuthRequest>()->method,
              (SSHUserAuthRequest::Method{SSHUserAuthRequest::Other{"password", change}}));
    // A publickey request with the signature flag but no signature does not decode.
    EXPECT_FALSE(SSHMessage::decode(hex("32") + str("u") + str("s") + str("publickey") + hex("01") + str("a") + str("k")));

    // Another channel type keeps everything after the maximum packet size.
    const auto open = SSHMessage::decode(hex("5a") + str("x11") + hex("00000001 00000002 00000003 abcdef"));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->as<SSHChannelOpen>()->kind, (SSHChannelOpen::Kind{SSHChannelOpen::Other{"x11", hex("abcdef")}}));

    // Strict text fields refuse bytes that are not UTF-8.
    const auto bad = hex("00000002 c328");
    EXPECT_FALSE(SSHMessage::decode(hex("05") + bad));
    EXPECT_FALSE(SSHMessage::decode(hex("5a") + bad + hex("00000001 00000002 00000003")));
    EXPECT_FALSE(SSHMessage::decode(hex("07 00000001") + bad + str("v")));
    EXPECT_FALSE(SSHMessage::decode(hex("3d 00000001") + bad));
    EXPECT_FALSE(SSHMessage::decode(hex("62 00000001") + bad + hex("00")));
    // A hostile count fails on the bytes that are not there instead of reserving for them.
    EXPECT_FALSE(SSHMessage::decode(hex("3d ffffffff") + str("a")));
    EXPECT_FALSE(SSHMessage::decode(hex("07 ffffffff")));
}

// A payload taken over decodes exactly as one only looked at: channel data cut from its own buffer,
// every other message through the common path.
TEST(SSHMessage, TakenPayloadDecodesAsViewed) {
    using M = SSHMessage;
    struct Case {
        const char* payload;
        std::optional<SSHMessage> decoded;
    };
    const Case cases[] = {
        {"5e 00000007 00000003 616263", SSHMessage{M::ChannelData{7, hex("616263")}}},
        {"5e ffffffff 00000000", SSHMessage{M::ChannelData{0xffffffff, {}}}},
        {"5e 00000007 00000004 616263", std::nullopt},    // data cut short
        {"5e 00000007 00000002 616263", std::nullopt},    // a byte after the data
        {"5e 00000007 ffffffff 616263", std::nullopt},    // a hostile count
        {"5e 00000007 000000", std::nullopt},             // the head cut short
        {"5e 00000007", std::nullopt},
        {"5d 00000007 00010000", SSHMessage{M::ChannelWindowAdjust{7, 65536}}},
        {"5f 00000007 00000001 00000001 61", SSHMessage{M::ChannelExtendedData{7, 1, hex("61")}}},
    };
    for (const auto& c : cases) {
        const Bytes payload = hex(c.payload);
        EXPECT_EQ(SSHMessage::decode(SSHByteView(payload)), c.decoded) << c.payload;
        Bytes taken = payload;
        EXPECT_EQ(SSHMessage::decodeTaking(std::move(taken)), c.decoded) << c.payload;
    }
}

TEST(SSHMessage, ServerSignatureAlgorithmsAndSecretText) {
    EXPECT_EQ(SSHExtension::serverSignatureAlgorithms({{"server-sig-algs", Bytes{'a', ',', ',', 'b'}}}),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SSHExtension::serverSignatureAlgorithms(
                  {{"server-sig-algs", Bytes{'a'}}, {"other", Bytes{'x'}}, {"server-sig-algs", Bytes{'b'}}}),
              (std::vector<std::string>{"b"}));
    EXPECT_EQ(SSHExtension::serverSignatureAlgorithms({{"server-sig-algs", {}}}), std::vector<std::string>{});
    EXPECT_FALSE(SSHExtension::serverSignatureAlgorithms({{"other", Bytes{'a'}}}));

    EXPECT_EQ((SSHSecretText{"hello"}).description(), "SSHSecretText(5 bytes)");
    EXPECT_EQ((SSHSecretText{"\xE2\x82\xAC\xE2\x82\xAC"}).description(), "SSHSecretText(6 bytes)");
}

} // namespace
} // namespace muvelo
