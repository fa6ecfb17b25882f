#include "shared/filters/CompiledFilter.h"

#include "tests/support/CaseNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

CompiledFilter compile(std::string hosts, std::string ports = "") {
    CompiledHostFilter h = compileTargetHostFilter(hosts);
    CompiledPortFilter p = compileTargetPortFilter(ports);
    return CompiledFilter{h.hosts, p.ports, h.excludedHosts, p.excludedPorts};
}

// A filter, one destination, and the outcome: "miss", "hit" (no attributed name) or the name.
struct MatchCase {
    std::string hosts;
    std::string ports;
    std::string host;
    std::uint16_t port;
    std::vector<std::string> further;
    std::string outcome;
};

class Matching : public testing::TestWithParam<MatchCase> {};

void PrintTo(const MatchCase& c, std::ostream* out) {
    testsupport::printCaseText(c.hosts, out);
    *out << " ports ";
    testsupport::printCaseText(c.ports, out);
    *out << " to ";
    testsupport::printCaseText(c.host, out);
    *out << ":" << c.port;
}

TEST_P(Matching, DecidesInTheFixedOrder) {
    const MatchCase& c = GetParam();
    auto result = compile(c.hosts, c.ports).matches(c.host, c.port, c.further);
    std::string outcome = !result ? "miss" : result->attributedName ? *result->attributedName : "hit";
    EXPECT_EQ(outcome, c.outcome) << c.hosts << " | " << c.ports << " | " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Matching,
    testing::Values(
        // The empty filter takes everything, port 0 and an empty host included.
        MatchCase{"", "", "", 0, {}, "hit"},
        // exact: the name in any case, with a trailing dot; not a name below it.
        MatchCase{"a.b", "", "a.b", 443, {}, "hit"}, MatchCase{"a.b", "", "A.B", 443, {}, "hit"},
        MatchCase{"a.b", "", "a.b.", 443, {}, "hit"}, MatchCase{"a.b", "", "x.a.b", 443, {}, "miss"},
        // suffix boundary: the domain and names below it, never a name that merely ends in its letters.
        MatchCase{"*.a.b", "", "a.b", 1, {}, "hit"}, MatchCase{"*.a.b", "", "x.a.b", 1, {}, "hit"},
        MatchCase{"*.a.b", "", "y.x.a.b", 1, {}, "hit"}, MatchCase{"*.a.b", "", "xa.b", 1, {}, "miss"},
        MatchCase{"*.a.b", "", "b", 1, {}, "miss"},
        // Exclusions win over inclusions.
        MatchCase{"*.a.b, -x.a.b", "", "y.a.b", 1, {}, "hit"},
        MatchCase{"*.a.b, -x.a.b", "", "x.a.b", 1, {}, "miss"},
        MatchCase{"*.a.b, -*.x.a.b", "", "z.x.a.b", 1, {}, "miss"},
        // Ports: port terms never take port 0; only excluded ports take every other port.
        MatchCase{"", "443", "a.b", 0, {}, "miss"}, MatchCase{"", "-53", "a.b", 80, {}, "hit"},
        MatchCase{"", "-53", "a.b", 53, {}, "miss"}, MatchCase{"a.b", "-443", "a.b", 443, {}, "miss"},
        MatchCase{"a.b", "80-90", "a.b", 85, {}, "hit"}, MatchCase{"a.b", "80-90", "a.b", 91, {}, "miss"},
        // Address terms look only at the destination's own text.
        MatchCase{"1.2.3.4", "", "a.b", 1, {"1.2.3.4"}, "miss"},
        MatchCase{"::1", "", "[::1]", 1, {}, "hit"},
        MatchCase{"1.2.3.4", "", "::ffff:1.2.3.4", 1, {}, "miss"},
        MatchCase{"10.0.0.0/8", "", "10.200.1.1", 1, {}, "hit"},
        MatchCase{"1.2.3.4-1.2.3.9", "", "1.2.3.9", 1, {}, "hit"},
        MatchCase{"2001:db8::/32", "", "2001:db8:1::5", 1, {}, "hit"},
        // Further names: the hit through one is attributed; an own-text hit is not.
        MatchCase{"a.b", "", "1.2.3.4", 443, {"a.b"}, "a.b"},
        MatchCase{"1.2.3.4", "", "1.2.3.4", 443, {"a.b"}, "hit"},
        MatchCase{"-a.b", "", "1.2.3.4", 443, {"a.b"}, "miss"},
        MatchCase{"*.a.b", "", "1.2.3.4", 443, {"c.d", "X.A.B.", "y.a.b"}, "x.a.b"},
        // The earliest term decides which candidate is reported.
        MatchCase{"y.a.b, *.a.b", "", "1.2.3.4", 443, {"x.a.b", "y.a.b"}, "y.a.b"},
        // Further names are normalised before the test, past the first few as well.
        MatchCase{"*.z.b", "", "1.2.3.4", 443, {"a.b", "b.b", "c.b", "d.b", "f.b", "E.Z.B."}, "e.z.b"},
        MatchCase{"x.a.b", "", "1.2.3.4", 443, {"a.b", "[X.A.B]"}, "x.a.b"},
        MatchCase{"x.a.b", "", "1.2.3.4", 443, {"A.B", "B.B", "C.B", "D.B", "E.B", "F.B"}, "miss"}),
    [](const testing::TestParamInfo<MatchCase>& info) { return testsupport::ruleCaseName(info.index, info.param.host); });

// The match-step order: an excluded port is decisive before the host is even looked at, an excluded
// host before the included ports, the included ports before the included hosts.
TEST(MatchingOrder, ExcludedPortsThenExcludedHostsThenPortsThenHosts) {
    CompiledFilter filter = compile("a.b, -c.d", "443, -8443");
    EXPECT_FALSE(filter.matches("a.b", 8443));   // excluded port, host listed
    EXPECT_FALSE(filter.matches("c.d", 443));    // excluded host, port listed
    EXPECT_FALSE(filter.matches("a.b", 80));     // port not listed
    EXPECT_FALSE(filter.matches("e.f", 443));    // host not listed
    EXPECT_TRUE(filter.matches("a.b", 443));
}

TEST(MatchingOrder, HostTermsNeedNoCandidatesWhenAbsent) {
    CompiledFilter filter = compile("", "443");
    EXPECT_EQ(filter.matches("\xff", 443), CompiledFilter::Match{});
}

TEST(Normalisation, AvoidsCopiesForNormalText) {
    std::string storage;
    std::string_view text = "api.example.org";
    EXPECT_EQ(normalizeHostTextInto(text, storage).data(), text.data());
    EXPECT_EQ(normalizeHostTextInto(" [FE80::1] ", storage), "fe80::1");
    EXPECT_EQ(normalizeHostTextInto("[fe80::1].", storage), "[fe80::1]");
    EXPECT_EQ(normalizeHostTextInto("ÄB.de.", storage), "äb.de");
}

} // namespace
} // namespace muvelo
