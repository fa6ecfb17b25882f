// A subscription fetched over HTTPS from a server whose certificate chains to a root the fetch trusts.
// The fetch trusts what this computer trusts, so the test's root is put there only inside a user and
// mount namespace of the test's own: the test program runs itself again in one, with the system's CA
// bundle bound over by a bundle of the test root. Machines that allow no such namespace skip it; the
// untrusted branch is the transport-fault test beside it.
#include "app/subscriptions/SubscriptionFetcher.h"
#include "tests/support/Commands.h"
#include "tests/support/PKIServerContext.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TempDir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace muvelo {
namespace {

constexpr const char* trustedChildVariable = "MUVELO_TRUSTED_FETCH_CHILD";

// One HTTPS answer per connection: the list, its entity tag and the provider's figures.
void answerOverTLS(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string body = "proxies: []\n";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nETag: \"tls1\"\r\nSubscription-UserInfo: upload=5; download=6; total=70\r\n"
                                   "Connection: close\r\n\r\n" + body;
        (void)SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

// The fetch's own view of the system's trust: the bundle file libcurl reads.
std::string systemBundle() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->cainfo ? std::string(info->cainfo) : std::string();
}

TEST(SubscriptionFetcherTrustedTest, AnHTTPSServerOfATrustedRootAnswersWithItsListTagAndFigures) {
    if (std::getenv(trustedChildVariable)) {
        // Inside the namespace: the test root is trusted here.
        auto context = test::pkiServerContext();
        platform::net::test::TcpPeer tls([&](int fd) { answerOverTLS(context.get(), fd); });
        SubscriptionFetcher fetcher{SubscriptionFetcher::Configuration{}};
        const auto result = platform::runtime::testsupport::blockOn(fetcher.fetch(
            SubscriptionFetcher::Request{"https://localhost:" + std::to_string(tls.port()) + "/sub", "Muvelo/test", std::nullopt}));
        const auto* response = std::get_if<SubscriptionFetcher::Response>(&result);
        ASSERT_NE(response, nullptr) << "the fetch failed";
        ASSERT_TRUE(response->body);
        EXPECT_EQ(std::string(response->body->begin(), response->body->end()), "proxies: []\n");
        EXPECT_EQ(response->headers.at("etag"), "\"tls1\"");
        ASSERT_TRUE(response->usage());
        EXPECT_EQ(response->usage()->uploadBytes, 5);
        EXPECT_EQ(response->usage()->downloadBytes, 6);
        return;
    }
    const std::string bundle = systemBundle();
    if (bundle.empty() || !std::filesystem::exists(bundle)) GTEST_SKIP() << "libcurl names no CA bundle file to stand in for";
    if (!testsupport::haveTool("unshare")) GTEST_SKIP() << "needs unshare (util-linux) for a namespace of the test's own";
    const std::string root = test::pkiPath("root.pem");
    if (testsupport::runShell("unshare --user --map-root-user --mount sh -c 'mount --bind " + root + " " + bundle +
                              "' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "this kernel does not let a test bind a file over the CA bundle in a namespace of its own";
    }
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto run = testsupport::runCommand(
        {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
         "mount --bind \"$0\" \"$1\" && " + std::string(trustedChildVariable) + "=1 exec \"$2\" "
         "--gtest_filter=SubscriptionFetcherTrustedTest.AnHTTPSServerOfATrustedRootAnswersWithItsListTagAndFigures",
         root, bundle, self},
        true);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

} // namespace
} // namespace muvelo
