// DNS wire fixtures worked by hand from RFC 1035's layout.

#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSResponseParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

// id 0xABCD, RD; one question "www.Example.com" A IN; the question ends at offset 33.
const Bytes wireQuery = {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x03, 'w',  'w',  'w',  0x07, 'E',  'x',  'a',  'm',  'p',  'l',  'e',
                         0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01};

Bytes wireWith(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(DNSQueryResponderQuestion, ReadsPlainQueriesOnly) {
    auto q = DNSQueryResponder::question(wireQuery);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (DNSQueryResponder::Question{"www.example.com", 1, 1, 33}));

    Bytes twoQuestions = wireWith(wireQuery, 5, 2);
    Bytes withEDNS = wireWith(wireQuery, 11, 1);
    const Bytes opt = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    withEDNS.insert(withEDNS.end(), opt.begin(), opt.end());
    const Bytes root = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0x01};
    const Bytes pointerName = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01};
    const Bytes unterminated = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 'c', 'o', 'm'};
    const Bytes noTypeClass = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x01, 'a', 0x00, 0x00, 0x01, 0x00};
    const Bytes highByte = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x01, 0xE9, 0x00, 0x00, 0x01, 0x00, 0x01};
    // A whole 64-byte label, then the root, type and class: only the length itself is wrong.
    Bytes label64 = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40};
    label64.insert(label64.end(), 64, 'x');
    label64.insert(label64.end(), {0x00, 0x00, 0x01, 0x00, 0x01});

    struct Case {
        const char* name;
        Bytes bytes;
        bool parses;
    } cases[] = {
        {"QR set", wireWith(wireQuery, 2, 0x81), false},
        {"opcode 1", wireWith(wireQuery, 2, 0x08), false},
        {"RD, TC and AA set", wireWith(wireQuery, 2, 0x07), true},
        {"two questions", twoQuestions, false},
        {"no question", wireWith(wireQuery, 5, 0), false},
        {"11 bytes", Bytes(wireQuery.begin(), wireQuery.begin() + 11), false},
        {"nothing", {}, false},
        {"EDNS record after the question", withEDNS, true},
        {"compression pointer", pointerName, false},
        {"label running to the end", unterminated, false},
        {"type and class cut short", noTypeClass, false},
        {"non-ASCII label byte", highByte, false},
        {"label length 64", label64, false},
    };
    for (const auto& c : cases) EXPECT_EQ(DNSQueryResponder::question(c.bytes).has_value(), c.parses) << c.name;

    auto r = DNSQueryResponder::question(root);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (DNSQueryResponder::Question{"", 2, 1, 17}));
    EXPECT_EQ(DNSQueryResponder::question(withEDNS)->end, 33);
}

TEST(DNSQueryResponderAnswers, LocalResponsesByteForByte) {
    Bytes question(wireQuery.begin() + 12, wireQuery.end());
    auto withHeader = [&](std::vector<std::uint8_t> header, std::vector<std::uint8_t> tail = {}) {
        Bytes out(header.begin(), header.end());
        out.insert(out.end(), question.begin(), question.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const std::vector<std::uint8_t> answer = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                              0x00, 0x01, 0x00, 0x04, 0xC6, 0x13, 0x00, 0x04};
    IPv4Address fake{{198, 19, 0, 4}};

    EXPECT_EQ(DNSQueryResponder::addressResponse(wireQuery, 33, fake),
              withHeader({0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}, answer));
    EXPECT_EQ(DNSQueryResponder::emptyResponse(wireQuery, 33), withHeader({0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(DNSQueryResponder::noSuchNameResponse(wireQuery, 33),
              withHeader({0xAB, 0xCD, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}));

    // A local answer never claims to be authoritative or truncated; opcode and RD stay.
    Bytes flagged = wireWith(wireQuery, 2, 0x07);
    EXPECT_EQ(DNSQueryResponder::emptyResponse(flagged, 33)[2], 0x81);
    EXPECT_EQ(DNSQueryResponder::addressResponse(flagged, 33, fake)[2], 0x81);

    // What followed the question (an EDNS record) is dropped and ARCOUNT is zero.
    Bytes withEDNS = wireWith(wireQuery, 11, 1);
    const Bytes opt = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    withEDNS.insert(withEDNS.end(), opt.begin(), opt.end());
    EXPECT_EQ(DNSQueryResponder::addressResponse(withEDNS, 33, fake),
              withHeader({0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}, answer));
    // The same for an empty answer, whose RCODE byte is the responder's own (the query's AD and CD
    // bits do not carry over).
    EXPECT_EQ(DNSQueryResponder::emptyResponse(wireWith(withEDNS, 3, 0x30), 33),
              withHeader({0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}));

    // A local answer reads back as a response through the answer parser.
    auto records = DNSResponseParser::parse(DNSQueryResponder::addressResponse(wireQuery, 33, fake));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (DNSResponseParser::ParsedRecord{"198.19.0.4", "www.Example.com", 1, AttributionSource::dnsA}));
}

TEST(DNSQueryResponderNames, TypeNamesLookupAnswersAndOwnQueries) {
    EXPECT_EQ(DNSQueryResponder::typeName(1), "A");
    EXPECT_EQ(DNSQueryResponder::typeName(28), "AAAA");
    EXPECT_EQ(DNSQueryResponder::typeName(65), "HTTPS");
    EXPECT_EQ(DNSQueryResponder::typeName(99), "TYPE99");

    IPv4Address fake{{198, 19, 0, 9}};
    EXPECT_EQ(DNSQueryResponder::lookupAnswer("use-application-dns.net", 1, fake), DNSLookupRecord::Answer::noSuchName());
    EXPECT_EQ(DNSQueryResponder::lookupAnswer("a.com", 1, fake), DNSLookupRecord::Answer::fakeAddress("198.19.0.9"));
    EXPECT_EQ(DNSQueryResponder::lookupAnswer("a.com", 1, std::nullopt), DNSLookupRecord::Answer::noData());
    EXPECT_EQ(DNSQueryResponder::lookupAnswer("a.com", 28, fake), DNSLookupRecord::Answer::noData());

    const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'a',
                            0x02, 'b',  'c',  0x00, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(DNSQueryResponder::aQuery("a.bc", 0x1234), expected);
    EXPECT_EQ(DNSQueryResponder::aQuery("a.bc.", 0x1234), expected);

    std::string label63(63, 'x'), label64(64, 'x');
    std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x');
    ASSERT_EQ(long253.size(), 253u);
    EXPECT_TRUE(DNSQueryResponder::aQuery(long253, 1));
    for (const std::string& bad : {std::string(), long253 + "x", label64 + ".com", std::string("a..b"),
                                   std::string(".a"), std::string("caf\xC3\xA9.com")})
        EXPECT_FALSE(DNSQueryResponder::aQuery(bad, 1)) << bad;
}

// Response: "a.example" A, answered by a CNAME to b.example and two A records of b.example.
const Bytes wireCNAMEChain = {
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,              // header
    0x01, 'a',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x00, 0x00, 0x01, 0x00, 0x01,  // question (12..26)
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x04, 0x01, 'b',  0xC0, 0x0E,  // CNAME at 27
    0xC0, 0x27, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0xC0, 0x00, 0x02, 0x01,  // A 192.0.2.1
    0xC0, 0x27, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x04, 0xC0, 0x00, 0x02, 0x02,  // A 192.0.2.2
};

TEST(DNSResponseParserParse, CNAMEChainAttributesAddressesToTheAskedName) {
    auto records = DNSResponseParser::parse(wireCNAMEChain);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (DNSResponseParser::ParsedRecord{"192.0.2.1", "a.example", 60, AttributionSource::dnsA}));
    EXPECT_EQ(records[1], (DNSResponseParser::ParsedRecord{"192.0.2.2", "a.example", 30, AttributionSource::dnsA}));

    auto name = DNSResponseParser::readName(wireCNAMEChain, 39);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->first, "b.example");
    EXPECT_EQ(name->second, 43u);
}

TEST(DNSResponseParserParse, RefusesWhatIsNotASuccessfulResponse) {
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"no such name", wireWith(wireCNAMEChain, 3, 0x83)},
        {"query", wireWith(wireCNAMEChain, 2, 0x01)},
        {"no question", wireWith(wireCNAMEChain, 5, 0)},
        {"header only", Bytes(wireCNAMEChain.begin(), wireCNAMEChain.begin() + 12)},
        {"question cut inside type", Bytes(wireCNAMEChain.begin(), wireCNAMEChain.begin() + 25)},
    };
    for (const auto& c : cases) EXPECT_TRUE(DNSResponseParser::parse(c.bytes).empty()) << c.name;
}

TEST(DNSResponseParserParse, OddRecordsPointerLoopsAndTruncation) {
    const Bytes header = {0x00, 0x01, 0x81, 0x80, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    const Bytes question = {0x01, 'H', 0x02, 'C', 'o', 0x00, 0x00, 0x1C, 0x00, 0x01};  // "H.Co" at 12..21
    const Bytes aaaa = {0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x10,
                        0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const Bytes longA = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x05, 1, 2, 3, 4, 5};
    const Bytes a = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x04, 10, 0, 0, 1};
    const Bytes cutA = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x04, 10, 0};
    auto message = [&](std::vector<Bytes> parts) {
        Bytes out = header;
        out.insert(out.end(), question.begin(), question.end());
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };

    auto records = DNSResponseParser::parse(message({aaaa, longA, a, cutA}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (DNSResponseParser::ParsedRecord{"2001:db8:0:0:0:0:0:1", "H.Co", 5, AttributionSource::dnsAAAA}));
    EXPECT_EQ(records[1], (DNSResponseParser::ParsedRecord{"10.0.0.1", "H.Co", 7, AttributionSource::dnsA}));

    // An answer whose name points at itself ends the list after the records before it.
    std::size_t loopAt = header.size() + question.size() + aaaa.size();
    Bytes selfPointer = {0xC0, static_cast<std::uint8_t>(loopAt), 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0, 4, 1, 1, 1, 1};
    records = DNSResponseParser::parse(message({aaaa, selfPointer}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ip, "2001:db8:0:0:0:0:0:1");

    // A question name that points at itself gives nothing: the 11th pointer fails the name.
    const Bytes loopQuestion = {0x00, 0x01, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01};
    EXPECT_TRUE(DNSResponseParser::parse(loopQuestion).empty());
    EXPECT_FALSE(DNSResponseParser::readName(loopQuestion, 12));

    // Ten pointers in a row are followed; an eleventh is not.
    Bytes chain = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x01, 'z', 0x00};  // "z" at 12
    for (int i = 0; i < 10; ++i) {
        std::size_t previous = chain.size() == 15 ? 12 : chain.size() - 2;
        chain.push_back(0xC0);
        chain.push_back(static_cast<std::uint8_t>(previous));
    }
    auto tenth = DNSResponseParser::readName(chain, chain.size() - 2);
    ASSERT_TRUE(tenth);
    EXPECT_EQ(tenth->first, "z");
    EXPECT_EQ(tenth->second, chain.size());
    chain.push_back(0xC0);
    chain.push_back(static_cast<std::uint8_t>(chain.size() - 3));
    EXPECT_FALSE(DNSResponseParser::readName(chain, chain.size() - 2));

    std::uint8_t zeros[16] = {};
    EXPECT_EQ(DNSResponseParser::ipv6Text(zeros), "0:0:0:0:0:0:0:0");
}

} // namespace
} // namespace muvelo
