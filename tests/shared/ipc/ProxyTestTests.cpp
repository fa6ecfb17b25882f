#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include "IPCSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using namespace muvelo::testing;

constexpr const char* kProxy =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"P","type":"SOCKS5","host":"h","port":1080,
        "isEnabled":true,"supportedProtocols":"TCP","failureBehavior":"block","createdAt":0,"updatedAt":0})";

std::string request(const std::string& check, const std::string& timeout = R"(,"timeout":2.5)") {
    return std::string(R"({"proxy":)") + kProxy + R"(,"check":)" + check + timeout + "}";
}

TEST(ProxyTestRequest, DecodesChecksAndRejectsBadOnes) {
    auto latency = decoded<ProxyTestRequest>(request(R"({"latency":{"testURL":"https://t.example/","x":1}})"));
    EXPECT_EQ(latency.check, ProxyTestRequest::Check::latency("https://t.example/"));
    EXPECT_EQ(latency.timeout, 2.5);
    EXPECT_EQ(latency.proxy.name, "P");
    EXPECT_EQ(decoded<ProxyTestRequest>(encoded(latency).dump()), latency);

    auto transport = decoded<ProxyTestRequest>(request(R"({"transport":{}})"));
    EXPECT_EQ(transport.check, ProxyTestRequest::Check::transport());
    EXPECT_EQ(encoded(transport.check), parsed(R"({"transport":{}})"));

    const std::vector<std::string> bad = {
        request(R"({"latency":{"testURL":"u"},"transport":{}})"),
        request("{}"),
        request(R"({"latncy":{"testURL":"u"}})"),
        request(R"({"latency":{}})"),
        request(R"({"transport":true})"),
        request(R"({"transport":{}})", ""),
        std::string(R"({"check":{"transport":{}},"timeout":1})"),
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(decodingError<ProxyTestRequest>(text));
    }
    auto keyCount = decodingError<ProxyTestRequest>(request("{}"));
    ASSERT_TRUE(keyCount);
    EXPECT_EQ(keyCount->debugDescription(), "Invalid number of keys found, expected one.");
    EXPECT_EQ(json::codingPathText(keyCount->codingPath()), "check");
}

TEST(ProxyTestOutcome, CodingOfEveryCase) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: same as text
    };
    const std::vector<Case> cases = {
        {R"({"transport":{"_0":{"passed":{"anything":1}}}})", R"({"transport":{"_0":{"passed":{}}}})"},
        {R"({"transport":{"_0":{"tlsHandshakeFailed":{"_0":"alert"}}},"other":{}})",
         R"({"transport":{"_0":{"tlsHandshakeFailed":{"_0":"alert"}}}})"},
        {R"({"transport":{"_0":{"certificateRejected":{"_0":{"untrusted":{"_0":"expired"}}}}}})", nullptr},
        {R"({"transport":{"_0":{"certificateRejected":{"_0":{"publicKeyMismatch":{}}}}}})", nullptr},
        {R"({"transport":{"_0":{"clientCertificateRejected":{"_0":"no"}}}})", nullptr},
        {R"({"transport":{"_0":{"clientIdentityUnusable":{}}}})", nullptr},
        {R"({"transport":{"_0":{"notReached":{"_0":"connection refused"}}}})", nullptr},
        {R"({"latency":{"_0":{"milliseconds":0,"testedAt":5.5}}})", nullptr},
        {R"({"latency":{"_0":{"failure":"timedOut","frontProxyFailure":"unusable","detail":"d","withHandshakeMilliseconds":9,"testedAt":1}}})",
         nullptr},
        // An unreadable front-proxy failure reads as absent; the rest of the result stays.
        {R"({"latency":{"_0":{"milliseconds":3,"frontProxyFailure":"nowhere","detail":"d","testedAt":1}}})",
         R"({"latency":{"_0":{"milliseconds":3,"detail":"d","testedAt":1}}})"},
        {R"({"latency":{"_0":{"failure":"other","frontProxyFailure":5,"testedAt":1}}})",
         R"({"latency":{"_0":{"failure":"other","testedAt":1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto outcome = decoded<ProxyTestOutcome>(c.text);
        EXPECT_EQ(encoded(outcome), parsed(c.written ? c.written : c.text));
        EXPECT_EQ(decoded<ProxyTestOutcome>(encoded(outcome).dump()), outcome);
    }

    const std::vector<const char*> bad = {
        R"({})",
        R"({"latency":{"_0":{"testedAt":1}},"transport":{"_0":{"passed":{}}}})",
        R"({"transport":{"_0":{"passed":[]}}})",
        R"({"transport":{"_0":{"notReached":{}}}})",
        R"({"transport":{"_0":{"passed":{},"notReached":{"_0":"x"}}}})",
        R"({"latency":{"_0":{"failure":"slow","testedAt":1}}})",
        R"({"latency":{"_0":{"milliseconds":1}}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(decodingError<ProxyTestOutcome>(text));
    }
}

TEST(ProxyTestOutcome, Summaries) {
    auto latency = [](std::string_view resultJSON) {
        return ProxyTestOutcome::latency(decoded<ProxyGroupTestResult>(resultJSON));
    };
    using O = ProxyTransportCheckOutcome;
    const std::vector<std::pair<ProxyTestOutcome, std::string>> cases = {
        {latency(R"({"milliseconds":0,"failure":"other","testedAt":0})"), "0 ms"},
        {latency(R"({"milliseconds":137,"withHandshakeMilliseconds":400,"testedAt":0})"), "137 ms"},
        {latency(R"({"testedAt":0,"detail":"hidden"})"), "failed, other"},
        {latency(R"({"failure":"timedOut","frontProxyFailure":"unusable","testedAt":0})"),
         "failed, timedOut, front proxy unusable"},
        {latency(R"({"failure":"credentials","frontProxyFailure":"bogus","testedAt":0})"), "failed, credentials"},
        {ProxyTestOutcome::transport({O::Passed{}}), "passed"},
        {ProxyTestOutcome::transport({O::TLSHandshakeFailed{"secret detail"}}), "TLS handshake failed"},
        {ProxyTestOutcome::transport({O::CertificateRejected{TLSPeerRejection::untrusted("x")}}),
         "certificate untrusted"},
        {ProxyTestOutcome::transport({O::CertificateRejected{TLSPeerRejection::publicKeyMismatch()}}), "pin mismatch"},
        {ProxyTestOutcome::transport({O::CertificateRejected{TLSPeerRejection::certificateMismatch()}}), "pin mismatch"},
        {ProxyTestOutcome::transport({O::ClientCertificateRejected{"x"}}), "client certificate refused"},
        {ProxyTestOutcome::transport({O::ClientIdentityUnusable{}}), "client identity unusable"},
        {ProxyTestOutcome::transport({O::NotReached{"x"}}), "did not reach the server's TLS"},
    };
    for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome.summary(), text);
}

TEST(ProxyTransportCheckOutcome, ClassifiesTransportErrors) {
    using E = ProxyTransportConnectionError;
    using O = ProxyTransportCheckOutcome;
    auto classify = [](auto error) { return O::classify(std::make_exception_ptr(error)); };

    EXPECT_EQ(O::classify(nullptr), O{O::Passed{}});
    EXPECT_EQ(classify(E(E::TLSHandshakeFailed{"bad record"})), O{O::TLSHandshakeFailed{"bad record"}});
    EXPECT_EQ(classify(E(E::CertificateRejected{TLSPeerRejection::certificateMismatch()})),
              O{O::CertificateRejected{TLSPeerRejection::certificateMismatch()}});
    EXPECT_EQ(classify(E(E::ClientCertificateRejected{"alert 42"})), O{O::ClientCertificateRejected{"alert 42"}});
    EXPECT_EQ(classify(E(E::ClientIdentityUnusable{})), O{O::ClientIdentityUnusable{}});
    // A time-out is not a TLS failure.
    EXPECT_EQ(classify(E(E::Timeout{})), O{O::NotReached{"The proxy connection timed out."}});
    EXPECT_EQ(classify(E(E::ConnectionFailed{"connection refused"})),
              O{O::NotReached{"The proxy connection failed: connection refused"}});
    EXPECT_EQ(classify(E(E::InvalidEndpoint{})), O{O::NotReached{"The proxy address or port is invalid."}});
    EXPECT_EQ(classify(std::runtime_error("boom")), O{O::NotReached{"boom"}});
    EXPECT_EQ(classify(42), O{O::NotReached{"unknown error"}});
}

TEST(ProxyGroupStatus, Coding) {
    auto status = decoded<ProxyGroupStatus>(
        R"({"current":null,"isTesting":false,"results":{"DIRECT":{"testedAt":2,"milliseconds":null}}})");
    EXPECT_FALSE(status.current);
    EXPECT_EQ(encoded(status), parsed(R"({"isTesting":false,"results":{"DIRECT":{"testedAt":2.0}}})"));
    EXPECT_EQ(encoded(ProxyGroupStatus{}), parsed(R"({"isTesting":false,"results":{}})"));
    EXPECT_TRUE(decodingError<ProxyGroupStatus>(R"({"isTesting":false})"));
    EXPECT_TRUE(decodingError<ProxyGroupStatus>(R"({"results":{}})"));
    EXPECT_TRUE(decodingError<ProxyGroupStatus>(R"({"isTesting":true,"results":{"REJECT":{}}})"));
}

} // namespace
} // namespace muvelo
