#include "app/traffic/SiteDomain.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

constexpr const char* fixtureList =
    "// A small list in the published format.\n"
    "// ===BEGIN ICANN DOMAINS===\n"
    "com\n"
    "co.uk\n"
    "uk\n"
    "*.ck\n"
    "!www.ck\n"
    "\n"
    "// ===BEGIN PRIVATE DOMAINS===\n"
    "github.io   trailing words are ignored\n";

TEST(SiteDomainTest, HostsReduceToTheirRegistrableDomain) {
    testsupport::TempDir dir;
    dir.write("list.dat", fixtureList);
    PublicSuffixRules rules = PublicSuffixRules::load(dir.file("list.dat"));
    ASSERT_FALSE(rules.isEmpty());
    struct Case {
        const char* host;
        const char* site;
    };
    const Case cases[] = {
        {"www.example.com", "example.com"},
        {"WWW.Example.COM..", "example.com"},
        {"com", "com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"co.uk", "co.uk"},
        {"user.github.io", "user.github.io"},
        {"x.user.github.io", "user.github.io"},
        {"foo.ck", "foo.ck"},
        {"bar.foo.ck", "bar.foo.ck"},
        {"a.bar.foo.ck", "bar.foo.ck"},
        {"www.ck", "www.ck"},
        {"a.b.www.ck", "www.ck"},
        {"a.b.unlisted", "b.unlisted"},
        {"localhost", "localhost"},
        {"a..example.com", "a..example.com"},
        {"", ""},
        {"...", ""},
        {"10.0.0.1", "10.0.0.1"},
        {"999.1.2.300", "999.1.2.300"},
        {"fe80::1", "fe80::1"},
        {"1.2.3", "2.3"},
        {"1234.5.6.7", "6.7"},
        {"1.2.3.4.5", "4.5"},
        {"ÄÖ.Example.Com", "example.com"},
        {"www.ÄÖ.unlisted", "äö.unlisted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siteDomain(c.host, rules), c.site) << c.host;
    }
}

TEST(SiteDomainTest, WithoutAListEveryNameKeepsItsLastTwoLabels) {
    testsupport::TempDir dir;
    PublicSuffixRules missing = PublicSuffixRules::load(dir.file("absent.dat"));
    EXPECT_TRUE(missing.isEmpty());
    EXPECT_EQ(siteDomain("a.b.c.example.co.uk", missing), "co.uk");
    EXPECT_EQ(siteDomain("co.uk", missing), "co.uk");
    EXPECT_TRUE(vendorSiteDomains().empty());
}

TEST(SiteDomainTest, TheSystemListIsDebiansWhenInstalled) {
    const PublicSuffixRules system = PublicSuffixRules::load(PublicSuffixRules::systemListPath);
    if (system.isEmpty()) GTEST_SKIP() << "no " << PublicSuffixRules::systemListPath;
    EXPECT_EQ(siteDomain("news.bbc.co.uk", system), "bbc.co.uk");
}

} // namespace
} // namespace muvelo
