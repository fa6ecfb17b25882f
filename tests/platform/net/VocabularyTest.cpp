#include <net/if.h>

#include <gtest/gtest.h>

#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/net/NWError.h"

namespace muvelo::platform::net {
namespace {

TEST(NWErrorTest, LinuxErrnoValuesMapToTheSymbolsTheTablesName) {
    struct Row {
        int code;
        const char* symbol;
    };
    const Row rows[] = {
        {ECONNREFUSED, "ECONNREFUSED"}, {ECONNRESET, "ECONNRESET"}, {EHOSTDOWN, "EHOSTDOWN"},
        {EHOSTUNREACH, "EHOSTUNREACH"}, {ENETDOWN, "ENETDOWN"},     {ENETUNREACH, "ENETUNREACH"},
        {EADDRNOTAVAIL, "EADDRNOTAVAIL"}, {ETIMEDOUT, "ETIMEDOUT"}, {ENOBUFS, "ENOBUFS"},
        {ECANCELED, "ECANCELED"},       {EBADMSG, "EBADMSG"},       {EINVAL, "EINVAL"},
        {EPIPE, "EPIPE"},               {ENOTCONN, "ENOTCONN"},     {EMSGSIZE, "EMSGSIZE"},
        {ENAMETOOLONG, "ENAMETOOLONG"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {EAGAIN, "EAGAIN"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(posixErrorName(r.code), r.symbol);
        EXPECT_EQ(posixErrorCode(r.symbol), r.code) << r.symbol;
    }
    // Linux numbers, not the other platform's: ECONNREFUSED is 111 here.
    EXPECT_EQ(*posixErrorCode("ECONNREFUSED"), 111);
    // EWOULDBLOCK and EAGAIN are the same number on Linux, so both names must resolve to it. The
    // way back yields only "EAGAIN", so a row for EWOULDBLOCK in the table above would fail its
    // number-to-name half.
    EXPECT_EQ(*posixErrorCode("EWOULDBLOCK"), EAGAIN);
    EXPECT_FALSE(posixErrorCode("ENOTASYMBOL"));
}

TEST(NWErrorTest, ReadableTextsAndDescriptions) {
    EXPECT_EQ(NWError::posix(ECONNREFUSED).readableText(), "connection refused");
    EXPECT_EQ(NWError::posix(ETIMEDOUT).readableText(), "connection timed out");
    EXPECT_EQ(NWError::dns(dnscode::noSuchRecord).readableText(), "the proxy host could not be resolved");
    EXPECT_EQ(NWError::tls(-9808).readableText(),
              "TLS error -9808 (the server's certificate did not pass verification)");

    EXPECT_EQ(NWError::posix(ECONNREFUSED).description(), "POSIXErrorCode(rawValue: 111): Connection refused");
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // wording after the number is left open.
    EXPECT_EQ(NWError::dns(-65554).description().rfind("-65554: ", 0), 0u);
    EXPECT_EQ(NWError::tls(-9824).description(), "-9824: handshake_failure alert");
}

TEST(NWErrorTest, OnlyNetworkDownAndUnreachableMeanTheInterfaceIsGone) {
    EXPECT_TRUE(NWError::posix(ENETDOWN).isInterfaceGone());
    EXPECT_TRUE(NWError::posix(ENETUNREACH).isInterfaceGone());
    EXPECT_FALSE(NWError::posix(ECONNREFUSED).isInterfaceGone());
    // The number alone does not decide: the same value as a DNS code says nothing about the
    // interface.
    EXPECT_FALSE(NWError::dns(ENETDOWN).isInterfaceGone());
}

TEST(EndpointTest, HostKindsAndTexts) {
    struct Row {
        const char* host;
        HostKind kind;
    };
    const Row rows[] = {
        {"127.0.0.1", HostKind::ipv4}, {"::1", HostKind::ipv6},         {"fe80::1%lo", HostKind::ipv6},
        {"fe80::1%nosuchif0", HostKind::name}, {"example.com", HostKind::name}, {"[::1]", HostKind::name},
        {"1.2.3", HostKind::name},
    };
    for (const auto& r : rows) EXPECT_EQ(hostKind(r.host), r.kind) << r.host;

    // The brackets keep the address's own colons apart from the one before the port.
    EXPECT_EQ(Endpoint::hostPort("::1", 443).text(), "[::1]:443");
    EXPECT_EQ(Endpoint::hostPort("10.0.0.1", 80).text(), "10.0.0.1:80");
    auto hp = Endpoint::hostPort("example.com", 8080).hostAndPortText();
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->first, "example.com");
    EXPECT_EQ(hp->second, "8080");
    EXPECT_FALSE(Endpoint::unixPath("/tmp/x").hostAndPortText());
}

TEST(InterfaceTest, ScopedParseKnowsOnlyExistingInterfaces) {
    // The address need not be assigned to lo; only its form and the interface's existence matter.
    auto lo = scopedIPv4Interface("192.0.2.1%lo");
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->name, "lo");
    EXPECT_EQ(lo->index, if_nametoindex("lo"));
    EXPECT_EQ(lo->type, InterfaceType::loopback);
    EXPECT_FALSE(scopedIPv4Interface("192.0.2.1%nosuchif0"));
    EXPECT_FALSE(scopedIPv4Interface("192.0.2.1"));
    EXPECT_FALSE(scopedIPv4Interface("not-an-address%lo"));
    EXPECT_EQ(interfaceTypeName(InterfaceType::wiredEthernet), "wiredEthernet");
}

TEST(InterfaceTest, AddressListCarriesLoopbackWithFamilyLengths) {
    bool found = false;
    for (const auto& a : interfaceAddresses()) {
        // An interface appears once per address, so lo's entries of other families are skipped;
        // `found` keeps the test from passing on a list without a match.
        if (a.name != "lo" || a.family != AF_INET) continue;
        found = true;
        EXPECT_TRUE(a.flags & IFF_UP);
        EXPECT_TRUE(a.flags & IFF_LOOPBACK);
        EXPECT_EQ(a.address, (Bytes{127, 0, 0, 1}));
        EXPECT_EQ(a.netmask, (Bytes{255, 0, 0, 0}));
        // This is the size of a sockaddr_in, not the four bytes of the address itself.
        EXPECT_EQ(a.addressLength, 16);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace muvelo::platform::net
