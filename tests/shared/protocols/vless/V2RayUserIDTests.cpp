// The user ID read from its text: UUID texts by their digits, short names as name-based UUIDs (the
// expected bytes come from an independent version-5 UUID implementation), everything else refused; and
// the texts of the errors the layer composers raise.

#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/protocols/vless/VLESSEncryptionError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VisionError.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

std::string userIDHex(const V2RayUserID& id) { return testsupport::toHex(id.bytes); }

TEST(V2RayUserID, ReadsUUIDTextsAndNamesAndRefusesTheRest) {
    struct Row {
        std::string text;
        std::optional<std::string> expected;  // hex of the 16 bytes
    };
    const std::string uuid = "9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f9";
    const Row rows[] = {
        {uuid, "9a3b1c2d4e5f40718293a4b5c6d7e8f9"},
        {"9A3B1C2D4E5F40718293A4B5C6D7E8F9", "9a3b1c2d4e5f40718293a4b5c6d7e8f9"},
        // Dashes anywhere, as long as 32 digits remain within 32 to 36 bytes.
        {"9a3b-1c2d4e5f4071-8293a4b5c6d7e8f9", "9a3b1c2d4e5f40718293a4b5c6d7e8f9"},
        {"{" + uuid + "}", std::nullopt},                         // 38 bytes
        {"9a3b1c2d4e5f40718293a4b5c6d7e8fg", std::nullopt},       // 32 bytes, not hex, not a name either
        {"9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f", std::nullopt},    // 35 bytes, 31 digits
        {"9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f9-", std::nullopt},  // 37 bytes
        {"a", "35b65f33a6795e76af3c273ea349ede4"},
        {"muvelo", "e3cde21441665ada844cabfbadd63f55"},
        {std::string(30, 'x'), "53267599dc745b79bef155ca25ed44c9"},
        {"\xc3\xbcn\xc3\xaf", "b173f381ec58576bab393cd236c9fff1"},  // a name counts bytes, not letters
        {std::string(31, 'x'), std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto id = V2RayUserID::fromText(row.text);
        ASSERT_EQ(id.has_value(), row.expected.has_value()) << row.text;
        if (id) {
            EXPECT_EQ(userIDHex(*id), *row.expected) << row.text;
        }
    }
}

TEST(V2RayUserID, NameBasedIDsCarryVersion5AndTheVariantBits) {
    for (const std::string name : {"a", "b", "user", "0123456789abcdefghijklmnopqrst"}) {
        const auto id = V2RayUserID::fromText(name);
        ASSERT_TRUE(id) << name;
        EXPECT_EQ(id->bytes[6] >> 4, 0x5) << name;
        EXPECT_EQ(id->bytes[8] >> 6, 0b10) << name;
    }
}

TEST(V2RayLayerErrors, DescribeThemselvesWithTheProtocolsPrefix) {
    EXPECT_STREQ(VLESSError::userIDMissing().what(), "VLESS: the proxy has no user ID");
    EXPECT_STREQ(VLESSError::invalidUserID().what(), "VLESS: the user ID is neither a UUID nor a name of 1 to 30 bytes");
    EXPECT_STREQ(VMessError::userIDMissing().what(), "VMess: the proxy has no user ID");
    EXPECT_STREQ(VMessError::invalidUserID().what(), "VMess: the user ID is neither a UUID nor a name of 1 to 30 bytes");
    EXPECT_STREQ(VMessError::udpNeedsChunks().what(), "VMess: the security zero sends no chunks, so it carries no UDP");
    EXPECT_STREQ(VisionError::ownTLSRequired().what(), "Vision: Vision runs over REALITY, or TLS over TCP");
    EXPECT_STREQ(VLESSEncryptionError::invalidConfig("noKey").what(),
                 "VLESS Encryption: the encryption setting is not one Muvelo reads (noKey)");
    EXPECT_EQ(VLESSEncryptionError::invalidConfig("noKey"), VLESSEncryptionError::invalidConfig("noKey"));
    EXPECT_FALSE(VLESSEncryptionError::invalidConfig("noKey") == VLESSEncryptionError::invalidConfig("mode"));
}

TEST(V2RayLayerRecords, TheTrojanUDPRecordKeepsTheFirstFailureAndReportsItOnce) {
    std::vector<std::string> reported;
    TrojanUDPStreamRecord record([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    });
    record.recordFailure(std::make_exception_ptr(std::runtime_error("first")));
    record.recordFailure(std::make_exception_ptr(std::runtime_error("second")));
    EXPECT_EQ(reported, std::vector<std::string>{"first"});
    try {
        std::rethrow_exception(record.storedFailure());
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    TrojanUDPStreamRecord silent;
    silent.recordFailure(std::make_exception_ptr(std::runtime_error("only")));
    EXPECT_TRUE(silent.storedFailure());
}

} // namespace
} // namespace muvelo
