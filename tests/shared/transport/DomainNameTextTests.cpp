// The tests for a usable domain name and for an IP address text.

#include "shared/transport/DomainNameText.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

// A usable name comes back as an optional holding the text, and an unusable one as an empty
// optional. Address texts are unusable as names, in IPv4 and IPv6 form alike.
TEST(DomainNameText, ValidatedDomainName) {
    struct Row {
        std::string text;
        bool usable;
    };
    // The length limit lies between the rows of 253 and 254 characters. The last row gives its
    // length, 4 + 1 + 8 = 13, because a string built from the literal alone would stop at the zero
    // byte and become "host".
    const Row rows[] = {
        {"www.example.com", true},
        {"_dmarc.my_host.example", true},
        {"...", true},  // labels are not checked
        {"-", true},
        {"A-1.Example", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"::1", false},
        {"b\xc3\xbc" "cher.example", false},
        {"a b.example", false},
        {"host.example\r\n", false},
        {"host.example\n", false},
        {"host.example:443", false},
        {"[::1]", false},
        {std::string("host\0.example", 13), false},
    };
    for (const Row& row : rows) {
        const auto validated = validatedDomainName(row.text);
        EXPECT_EQ(validated.has_value(), row.usable) << row.text;
        if (validated) {
            // The text is handed back unchanged: "A-1.Example" keeps its capitals.
            EXPECT_EQ(*validated, row.text);
        }
    }
}

TEST(DomainNameText, IsIPAddressLiteral) {
    struct Row {
        std::string text;
        bool literal;
    };
    // The text must be an address and nothing more, so a leading space, brackets, a zone such as
    // "%lo" or bytes after a zero byte make it false.
    const Row rows[] = {
        {"192.0.2.1", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"2001:db8::1", true},
        {"::ffff:192.0.2.1", true},
        {"1.2.3", false},
        {"256.0.0.1", false},
        {" 192.0.2.1", false},
        {"[::1]", false},
        {"fe80::1%lo", false},
        {"example.com", false},
        {"", false},
        {std::string("192.0.2.1\0.example", 18), false},
    };
    for (const Row& row : rows) EXPECT_EQ(isIPAddressLiteral(row.text), row.literal) << row.text;
}

} // namespace
} // namespace muvelo
