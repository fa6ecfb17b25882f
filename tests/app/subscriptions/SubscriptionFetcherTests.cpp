// The subscription fetch against HTTP and HTTPS servers written here: what is sent, how answers and
// faults come back, and the limits of size, time and redirects.
#include "app/subscriptions/SubscriptionDraft.h"
#include "app/subscriptions/SubscriptionFetcher.h"
#include "app/shell/AppLanguage.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/PKIServerContext.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

namespace muvelo {
namespace {

using platform::net::test::TcpPeer;
using platform::runtime::testsupport::blockOn;
using Fetcher = SubscriptionFetcher;
using Failure = SubscriptionFetcher::Failure;

constexpr std::size_t limit = 10'485'760;

// One request per connection, answered by path.
class SubscriptionServer {
public:
    SubscriptionServer() : peer_([this](int fd) { serve(fd); }, 64) {}
    ~SubscriptionServer() { release(); }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
    std::string lastRequest() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Lets the stalling paths end.
    void release() {
        std::call_once(released_, [this] { release_.set_value(); });
    }
    std::shared_future<void> stalled() const { return requested_; }
    std::shared_future<void> hung() const { return hung_; }

private:
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            last_ = request;
        }
        const std::string target = request.substr(4, request.find(' ', 4) - 4);
        const std::string path = target.substr(0, target.find('?'));
        auto reply = [&](const std::string& status, const std::string& headers, const std::string& body) {
            TcpPeer::writeAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n" + headers + "\r\n" + body);
        };
        if (path == "/sub") {
            if (request.find("If-None-Match: \"v1\"\r\n") != std::string::npos) {
                reply("304 Not Modified", "ETag: \"v1\"\r\n", "");
            } else {
                reply("200 OK", "ETag: \"v1\"\r\nSubscription-UserInfo: upload=1; download=2; total=3\r\nX-A: 1\r\nx-a: 2\r\n",
                      "proxies: []\n");
            }
        } else if (path == "/empty") {
            reply("200 OK", "", "");
        } else if (path == "/page") {
            reply("200 OK", "Content-Type: text/html\r\n", "<!DOCTYPE html><html><body>Sign in</body></html>");
        } else if (path.rfind("/status/", 0) == 0) {
            reply(path.substr(8) + " Status", "", "refused body");
        } else if (path.rfind("/hop/", 0) == 0) {
            const int left = std::stoi(path.substr(5));
            if (left == 0) reply("200 OK", "", "arrived");
            else reply("302 Found", "Location: /hop/" + std::to_string(left - 1) + "\r\n", "");
        } else if (path == "/announced") {
            TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
            release_future_.wait_for(std::chrono::seconds(60));
        } else if (path == "/streamed" || path == "/exactly") {
            TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            const std::size_t size = path == "/exactly" ? limit : limit + 1;
            const std::string chunk(64 * 1024, 'y');
            for (std::size_t sent = 0; sent < size;) {
                const std::size_t n = std::min(chunk.size(), size - sent);
                TcpPeer::writeAll(fd, chunk.substr(0, n));
                sent += n;
            }
        } else if (path == "/stall") {
            TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
            requested_promise_.set_value();
            release_future_.wait_for(std::chrono::seconds(60));
        } else if (path == "/paced") {
            // A byte every 100 ms, until released: never a long stretch without data, never done.
            TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
            while (release_future_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (::send(fd, "t", 1, MSG_NOSIGNAL) != 1) return;
            }
        } else if (path == "/hang") {
            hung_promise_.set_value();
            release_future_.wait_for(std::chrono::seconds(60));
        } else {
            reply("404 Not Found", "", "");
        }
    }

    std::mutex mutex_;
    std::string last_;
    std::promise<void> release_;
    std::once_flag released_;
    std::shared_future<void> release_future_ = release_.get_future().share();
    std::promise<void> requested_promise_;
    std::shared_future<void> requested_ = requested_promise_.get_future().share();
    std::promise<void> hung_promise_;
    std::shared_future<void> hung_ = hung_promise_.get_future().share();
    TcpPeer peer_;
};

Fetcher::Result fetch(Fetcher& fetcher, const std::string& address, std::optional<std::string> tag = std::nullopt) {
    return blockOn(fetcher.fetch(Fetcher::Request{address, "Muvelo/test", std::move(tag)}));
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class SubscriptionFetcherTest : public ::testing::Test {
protected:
    SubscriptionServer server;
    Fetcher fetcher{Fetcher::Configuration{}};
};

TEST_F(SubscriptionFetcherTest, SendsTheLinkWithoutItsUserInfo) {
    auto result = fetch(fetcher, " \n http://user:p%40ss@127.0.0.1:" + server.url("/sub?t=1").substr(17) + " \n");
    ASSERT_TRUE(std::holds_alternative<Fetcher::Response>(result));
    const std::string request = server.lastRequest();
    EXPECT_EQ(request.rfind("GET /sub?t=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Muvelo/test\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nAccept: */*\r\n"), std::string::npos);
    EXPECT_EQ(request.find("If-None-Match"), std::string::npos);
    EXPECT_EQ(request.find("user"), std::string::npos) << "no user info anywhere in the request";

    fetch(fetcher, "http://token@127.0.0.1:" + server.url("/sub").substr(17));
    EXPECT_NE(server.lastRequest().find("\r\nAuthorization: Basic dG9rZW46\r\n"), std::string::npos)
        << "a user without a password";
    fetch(fetcher, "HTTP://127.0.0.1:" + server.url("/sub").substr(17));
    EXPECT_EQ(server.lastRequest().find("Authorization"), std::string::npos) << "a scheme in capitals is taken";
}

TEST_F(SubscriptionFetcherTest, AnswersAndEntityTags) {
    auto result = fetch(fetcher, server.url("/sub"));
    const auto& response = std::get<Fetcher::Response>(result);
    EXPECT_EQ(text(*response.body), "proxies: []\n");
    EXPECT_EQ(response.headers.at("etag"), "\"v1\"");
    EXPECT_EQ(response.headers.at("x-a"), "2") << "of two names alike the later wins";
    EXPECT_EQ(response.usage(), (SubscriptionUsage{1, 2, 3, std::nullopt}));

    auto unchanged = fetch(fetcher, server.url("/sub"), "\"v1\"");
    EXPECT_NE(server.lastRequest().find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos);
    const auto& notModified = std::get<Fetcher::Response>(unchanged);
    EXPECT_FALSE(notModified.body) << "a 304 answer has no body";
    EXPECT_EQ(notModified.headers.at("etag"), "\"v1\"");
    EXPECT_EQ(notModified.usage(), std::nullopt);

    auto empty = fetch(fetcher, server.url("/empty"));
    ASSERT_TRUE(std::get<Fetcher::Response>(empty).body);
    EXPECT_TRUE(std::get<Fetcher::Response>(empty).body->empty()) << "an empty body is present";

    // The fetcher does not judge the body; an HTML page is a body like any other.
    auto page = fetch(fetcher, server.url("/page"));
    EXPECT_EQ(std::get<Fetcher::Response>(page).headers.at("content-type"), "text/html");
}

TEST_F(SubscriptionFetcherTest, RefusedStatuses) {
    for (int status : {403, 404, 300, 500}) {
        EXPECT_EQ(fetch(fetcher, server.url("/status/" + std::to_string(status))), Fetcher::Result(Failure::httpStatus(status)))
            << status;
    }
}

TEST_F(SubscriptionFetcherTest, RedirectsUpToTheLimit) {
    Fetcher bounded(Fetcher::Configuration{30, 60, limit, 3});
    auto arrived = fetch(bounded, server.url("/hop/3"));
    ASSERT_TRUE(std::holds_alternative<Fetcher::Response>(arrived));
    EXPECT_EQ(text(*std::get<Fetcher::Response>(arrived).body), "arrived");
    EXPECT_EQ(fetch(bounded, server.url("/hop/4")), Fetcher::Result(Failure::unreachable("redirect failed")));
}

TEST_F(SubscriptionFetcherTest, BodiesAboveTheLimit) {
    EXPECT_EQ(fetch(fetcher, server.url("/announced")), Fetcher::Result(Failure::of(Failure::Kind::tooLarge)))
        << "an announced length is refused before the body";
    EXPECT_EQ(fetch(fetcher, server.url("/streamed")), Fetcher::Result(Failure::of(Failure::Kind::tooLarge)));
    auto exactly = fetch(fetcher, server.url("/exactly"));
    ASSERT_TRUE(std::holds_alternative<Fetcher::Response>(exactly));
    EXPECT_EQ(std::get<Fetcher::Response>(exactly).body->size(), limit);
}

TEST_F(SubscriptionFetcherTest, DeadlinesAndCancellation) {
    Fetcher impatient(Fetcher::Configuration{1, 60, limit, 16});
    EXPECT_EQ(fetch(impatient, server.url("/stall")), Fetcher::Result(Failure::of(Failure::Kind::timedOut)))
        << "a server that stops sending";
    // A server that keeps sending, too slowly: the whole fetch's limit is the wait that ran out, and the
    // failure names it.
    Fetcher bounded(Fetcher::Configuration{2, 3, limit, 16});
    EXPECT_EQ(fetch(bounded, server.url("/paced")), Fetcher::Result(Failure::wholeFetchTimedOut(3)));

    auto task = platform::runtime::Task<Fetcher::Result>::spawn(
        platform::runtime::Executor::shared().executor(),
        [this] { return fetcher.fetch(Fetcher::Request{server.url("/hang"), "Muvelo/test", std::nullopt}); });
    ASSERT_EQ(server.hung().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    task.cancel();
    EXPECT_EQ(blockOn(task.value()), Fetcher::Result(Failure::unreachable("cancelled")));
}

TEST_F(SubscriptionFetcherTest, ACancellationBeforeTheTransferIsKept) {
    auto task = platform::runtime::Task<Fetcher::Result>::spawn(
        platform::runtime::Executor::shared().executor(), [this]() -> asio::awaitable<Fetcher::Result> {
            // Cancelled before the transfer begins: the fetch must still end at once.
            const platform::runtime::CancellationToken token = co_await platform::runtime::currentTask();
            token.cancel();
            Fetcher::Request request{server.url("/hang"), "Muvelo/test", std::nullopt};
            co_return co_await fetcher.fetch(std::move(request));
        });
    EXPECT_EQ(blockOn(task.value()), Fetcher::Result(Failure::unreachable("cancelled")));
}

TEST(SubscriptionFetcherAddressTest, UnusableAddressesMakeNoRequest) {
    Fetcher fetcher{Fetcher::Configuration{}};
    for (const std::string& address : {"ftp://example.com/list", "http://", "http:///path", "example.com/list",
                                       "http://exa mple.com/", "", "file:///etc/hosts"}) {
        EXPECT_FALSE(Fetcher::makeRequest({address, "ua", std::nullopt}, {})) << address;
        EXPECT_EQ(fetch(fetcher, address), Fetcher::Result(Failure::of(Failure::Kind::invalidAddress))) << address;
    }
    auto made = Fetcher::makeRequest({"https://a:b@example.com:8443/x?y#z", "ua", "\"t\""}, {});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->url, "https://example.com:8443/x?y#z");
    EXPECT_EQ(made->headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"User-Agent", "ua"}, {"Accept", "*/*"}, {"Authorization", "Basic YTpi"},
                                 {"If-None-Match", "\"t\""}}));
    EXPECT_EQ(made->bodyLimit, limit);
    EXPECT_EQ(made->timeoutSeconds, 60);
    EXPECT_EQ(made->idleTimeoutSeconds, 30);
    EXPECT_EQ(Fetcher::makeRequest({"http://@example.com/", "ua", std::nullopt}, {})->headers[2].second, "Basic Og==")
        << "an empty user part still authorizes";
    EXPECT_EQ(Fetcher::defaultUserAgent().rfind("Muvelo/", 0), 0u);
    EXPECT_EQ(Fetcher::defaultUserAgent().find(' '), std::string::npos) << "nothing after the app's own name";
}

TEST(SubscriptionFetcherAddressTest, TransportFaults) {
    Fetcher fetcher{Fetcher::Configuration{}};
    EXPECT_EQ(fetch(fetcher, "http://127.0.0.1:" + std::to_string(platform::net::test::closedPort()) + "/"),
              Fetcher::Result(Failure::unreachable("connection refused")));
    EXPECT_EQ(fetch(fetcher, "http://name.invalid/"), Fetcher::Result(Failure::unreachable("host not found")));

    // An HTTPS server whose certificate chains to a root this computer does not trust.
    auto context = test::pkiServerContext();
    TcpPeer tls([&](int fd) {
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
    });
    auto result = fetch(fetcher, "https://localhost:" + std::to_string(tls.port()) + "/sub");
    EXPECT_EQ(result, Fetcher::Result(Failure::unreachable("server certificate from an unknown authority")));

    // A server that closes without answering.
    TcpPeer silent([](int fd) {
        char buffer[1024];
        (void)::read(fd, buffer, sizeof buffer);
    });
    EXPECT_EQ(fetch(fetcher, "http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
              Fetcher::Result(Failure::unreachable("bad server response")));
}

// Servers that answer with something other than HTTP, or lead elsewhere: each failure is said in
// words, never as a bare code.
TEST(SubscriptionFetcherAddressTest, HostileServersFailInWords) {
    // "proxies: []\n" compressed once, announced as compressed twice.
    const std::string gzipOnce("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x28\xca\xaf\xc8\x4c\x2d\xb6\x52\x88\x8e\xe5"
                               "\x02\x00\x6b\x31\x50\xcd\x0c\x00\x00\x00",
                               32);
    struct Case {
        const char* what;
        std::string answer;
        std::string text;
    };
    const Case cases[] = {
        {"garbage", "\x01\x02 this is no HTTP at all\r\n\r\n", "bad server response"},
        {"HTTP/0.9", "proxies: []\n", "bad server response"},
        {"a body compressed twice over", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, gzip\r\nContent-Length: 32\r\n\r\n" + gzipOnce,
         "unreadable compressed body"},
        {"a redirect to a file", "HTTP/1.1 302 Found\r\nLocation: file:///nonexistent/muvelo-subscription\r\nContent-Length: 0\r\n\r\n",
         "redirect failed"},
        {"a redirect to gopher", "HTTP/1.1 301 Moved\r\nLocation: gopher://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "redirect failed"},
    };
    Fetcher fetcher{Fetcher::Configuration{}};
    for (const Case& c : cases) {
        TcpPeer server([&](int fd) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) return;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            TcpPeer::writeAll(fd, c.answer);
        });
        EXPECT_EQ(fetch(fetcher, "http://127.0.0.1:" + std::to_string(server.port()) + "/sub"),
                  Fetcher::Result(Failure::unreachable(c.text)))
            << c.what;
    }
}

TEST(SubscriptionFetcherAddressTest, ErrorTexts) {
    namespace e = platform::net::urlerror;
    using R = Fetcher::Result;
    struct Case {
        int32_t code;
        R expected;
    };
    for (const Case& c : std::vector<Case>{
             {e::timedOut, R(Failure::of(Failure::Kind::timedOut))},
             {e::dataLengthExceedsMaximum, R(Failure::of(Failure::Kind::tooLarge))},
             {e::cannotFindHost, R(Failure::unreachable("host not found"))},
             {e::cannotConnectToHost, R(Failure::unreachable("connection refused"))},
             {e::networkConnectionLost, R(Failure::unreachable("connection lost"))},
             {e::notConnectedToInternet, R(Failure::unreachable("offline"))},
             {e::badServerResponse, R(Failure::unreachable("bad server response"))},
             {e::httpTooManyRedirects, R(Failure::unreachable("redirect failed"))},
             {e::redirectToNonExistentLocation, R(Failure::unreachable("redirect failed"))},
             {e::cannotDecodeContentData, R(Failure::unreachable("unreadable compressed body"))},
             {e::secureConnectionFailed, R(Failure::unreachable("secure connection failed"))},
             {e::serverCertificateHasBadDate, R(Failure::unreachable("server certificate expired"))},
             {e::serverCertificateUntrusted, R(Failure::unreachable("server certificate not trusted"))},
             {e::serverCertificateHasUnknownRoot, R(Failure::unreachable("server certificate from an unknown authority"))},
             {e::serverCertificateNotYetValid, R(Failure::unreachable("server certificate not yet valid"))},
             {e::cancelled, R(Failure::unreachable("cancelled"))},
             {e::unknown, R(Failure::unreachable("transfer failed"))},
         }) {
        EXPECT_EQ(Fetcher::resultOf(platform::net::URLError(c.code, "x")), c.expected) << c.code;
        if (c.code == e::timedOut) {
            using Limit = platform::net::URLError::TimeLimit;
            EXPECT_EQ(Fetcher::resultOf(platform::net::URLError(c.code, "x", Limit::idle)), c.expected) << "a stretch without data";
            EXPECT_EQ(Fetcher::resultOf(platform::net::URLError(c.code, "x", Limit::whole)), R(Failure::wholeFetchTimedOut(60)))
                << "the whole fetch's limit of the standard configuration";
        }
        // Shown to the user: words with no code in them, in the reader's language too.
        const auto* failure = std::get_if<Failure>(&c.expected);
        if (!failure || failure->kind != Failure::Kind::unreachable) continue;
        EXPECT_EQ(failure->text.find_first_of("0123456789"), std::string::npos) << failure->text;
        const SubscriptionUpdateFailure shownFailure{SubscriptionUpdateFailure::Reason::unreachable, failure->text, Date{}, 1};
        const QString shown = SubscriptionTexts::message(shownFailure, AppLanguage::simplifiedChinese);
        EXPECT_FALSE(shown.contains(QString::fromStdString(failure->text))) << failure->text;
        EXPECT_EQ(Fetcher::resultOf(platform::net::URLError(c.code, "x")), c.expected) << c.code;
        if (c.code == e::timedOut) {
            using Limit = platform::net::URLError::TimeLimit;
            EXPECT_EQ(Fetcher::resultOf(platform::net::URLError(c.code, "x", Limit::idle)), c.expected) << "a stretch without data";
            EXPECT_EQ(Fetcher::resultOf(platform::net::URLError(c.code, "x", Limit::whole)), R(Failure::wholeFetchTimedOut(60)))
                << "the whole fetch's limit of the standard configuration";
        }
    }
}

} // namespace
} // namespace muvelo
