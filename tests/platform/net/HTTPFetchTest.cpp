/*
 * Runs HTTPFetchTask against a small loopback server and checks whether each fetch ends with a
 * response or an error, and which one. The server answers by request path, so a test picks a
 * behaviour such as a redirect, a large body, silence or slow bytes through its URL. The helper
 * fetch() starts a task and blocks until the completion delivers the result, and errorCode() and
 * timeLimit() read the error side of it. Paths that hold a connection open wait on a shared
 * future, which release() fulfils once a test is done.
 */
#include <gtest/gtest.h>

#include "platform/net/HTTPFetch.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"

#include <thread>

namespace muvelo::platform::net {
namespace {

using namespace test;

// A small HTTP/1.1 server: one request per connection, answers by path.
class HTTPPeer {
public:
    HTTPPeer()
        : peer_([this](int fd) { serve(fd); }, 16) {}
    uint16_t port() const { return peer_.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    // Returns a copy taken under the lock, since serve() may store a newer request meanwhile.
    // After a redirect it is the request for the final path.
    std::string lastRequest() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Call it at most once per server: a second set_value() on the same promise throws
    // std::future_error.
    void release() { released_.set_value(); }

private:
    void serve(int fd) {
        std::string request;
        char buf[4096];
        // A request may arrive in several reads, so bytes are gathered until the blank line that
        // ends the headers. A peer that closes or fails before that gets no answer, and last_
        // keeps its earlier value.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Stored before any answer goes out, so a test can see that a request has arrived even
            // when its path never replies.
            last_ = request;
        }
        // Skips the four characters of "GET " and takes what precedes the next space: in "GET /sub
        // HTTP/1.1" that space is at 8, so 8 - 4 = 4 characters give "/sub".
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        // Each extra header must bring its own line ending, because the blank line before the body
        // is added straight after them. Content-Length is the body's true size, 0 for an empty
        // one.
        auto reply = [&](const std::string& status, const std::string& headers, const std::string& body) {
            TcpPeer::writeAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n" + headers + "\r\n" + body);
        };
        if (path == "/sub")
            reply("200 OK", "Subscription-Userinfo: upload=1; download=2\r\n", "proxies: []");
        else if (path == "/moved")
            reply("302 Found", "Location: /sub\r\nX-Hop: first\r\n", "");
        else if (path == "/big")
            reply("200 OK", "", std::string(100000, 'b'));
        else if (path == "/hang")
            released_future_.wait_for(std::chrono::seconds(60));
        else if (path == "/trickle") {
            // 25 bytes 100 ms apart: longer in all than a two-second stretch, and each gap so far within
            // one that no load stretches it that far.
            TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 25\r\nConnection: close\r\n\r\n");
            for (int i = 0; i < 25; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                TcpPeer::writeAll(fd, "t");
            }
        } else if (path == "/stop") {
            // One byte of the ten announced, then nothing.
            TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nt");
            // Staying in the handler leaves the announced body unfinished with no further data,
            // until release() or 60 seconds at most.
            released_future_.wait_for(std::chrono::seconds(60));
        }
        else
            reply("404 Not Found", "", "");
    }

    std::mutex mutex_;
    std::string last_;
    std::promise<void> released_;
    // Initialised from released_, so it must stay declared after it. get_future() may be called
    // once per promise; sharing the result lets more than one connection wait on it.
    std::shared_future<void> released_future_ = released_.get_future().share();
    // Declared last so that it is built after the members serve() uses and destroyed before them.
    TcpPeer peer_;
};

HTTPFetchTask::Result fetch(HTTPFetchRequest request, std::shared_ptr<HTTPFetchTask>* task = nullptr) {
    // Shared between this function and the completion, which also keeps the lambda copyable
    // although a promise is not. A completion that ran twice would throw at the second
    // set_value().
    auto promise = std::make_shared<std::promise<HTTPFetchTask::Result>>();
    auto future = promise->get_future();
    auto t = HTTPFetchTask::start(std::move(request), testQueue(), [promise](HTTPFetchTask::Result r) { promise->set_value(std::move(r)); });
    if (task) *task = t;
    return get(future);
}

// Gives 0 when a response came instead of an error.
int32_t errorCode(const HTTPFetchTask::Result& r) {
    const auto* e = std::get_if<URLError>(&r);
    return e ? e->code : 0;
}

// Empty both for a response and for an error that names no limit, so the tests check errorCode()
// beside it.
std::optional<URLError::TimeLimit> timeLimit(const HTTPFetchTask::Result& r) {
    const auto* e = std::get_if<URLError>(&r);
    return e ? e->limit : std::nullopt;
}

TEST(HTTPFetchTest, FetchesWithHeadersAndFollowsRedirects) {
    HTTPPeer server;
    HTTPFetchRequest request;
    request.url = server.url("/moved");
    request.headers = {{"User-Agent", "Muvelo/test"}};
    auto result = fetch(request);
    auto* response = std::get_if<HTTPFetchResponse>(&result);
    // The streamed std::get runs only when the assertion fails, so it does not throw for a result
    // that holds a response.
    ASSERT_TRUE(response) << std::get<URLError>(result).what();
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->url, server.url("/sub"));
    EXPECT_EQ(text(response->body), "proxies: []");
    // Asked for in lower case although the server sends "Subscription-Userinfo": the lookup must
    // ignore case.
    EXPECT_EQ(response->header("subscription-userinfo"), "upload=1; download=2");
    EXPECT_FALSE(response->header("X-Hop")) << "headers are those of the final response";
    // The last request is the one for /sub, so this shows that the caller's headers are sent again
    // after the redirect.
    EXPECT_NE(server.lastRequest().find("User-Agent: Muvelo/test\r\n"), std::string::npos);
    server.release();
}

TEST(HTTPFetchTest, ErrorsCarryURLCodes) {
    HTTPPeer server;
    HTTPFetchRequest big;
    big.url = server.url("/big");
    big.bodyLimit = 1000;
    EXPECT_EQ(errorCode(fetch(big)), urlerror::dataLengthExceedsMaximum);

    HTTPFetchRequest slow;
    slow.url = server.url("/hang");
    slow.timeoutSeconds = 0.2;
    const auto hung = fetch(slow);
    EXPECT_EQ(errorCode(hung), urlerror::timedOut);
    EXPECT_EQ(timeLimit(hung), URLError::TimeLimit::whole);

    HTTPFetchRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    EXPECT_EQ(errorCode(fetch(refused)), urlerror::cannotConnectToHost);

    HTTPFetchRequest file;
    file.url = "file:///etc/passwd";
    EXPECT_EQ(errorCode(fetch(file)), urlerror::unknown);

    HTTPFetchRequest missing;
    missing.url = server.url("/nothing");
    // Without bodyOnlyOnSuccess too, an HTTP error status is a response and not a URLError.
    auto r = fetch(missing);
    ASSERT_TRUE(std::holds_alternative<HTTPFetchResponse>(r));
    EXPECT_EQ(std::get<HTTPFetchResponse>(r).statusCode, 404);
    server.release();
}

// The stretch without data meets the pace of a slow server: bytes 100 ms apart never let a two-second
// stretch run out, however long the whole transfer takes, and the stretch after a server's last byte
// does, well before the whole fetch's limit. Load can only lengthen the transfer, which then still
// outlasts the stretch.
TEST(HTTPFetchTest, TheIdleLimitCountsOnlyStretchesWithoutData) {
    HTTPPeer server;
    HTTPFetchRequest trickle;
    trickle.url = server.url("/trickle");
    trickle.idleTimeoutSeconds = 2;
    auto slow = fetch(trickle);
    ASSERT_TRUE(std::holds_alternative<HTTPFetchResponse>(slow)) << std::get<URLError>(slow).what();
    EXPECT_EQ(text(std::get<HTTPFetchResponse>(slow).body), std::string(25, 't'));

    // The copy keeps the two-second idle limit and changes just the URL and the whole fetch's
    // limit.
    HTTPFetchRequest stopped = trickle;
    stopped.url = server.url("/stop");
    stopped.timeoutSeconds = 600;  // beyond the hang guard: only the idle limit ends it in time
    const auto idle = fetch(stopped);
    // Both limits end with the same code; the limit field checked next tells them apart.
    EXPECT_EQ(errorCode(idle), urlerror::timedOut);
    EXPECT_EQ(timeLimit(idle), URLError::TimeLimit::idle) << "the stretch without data ran out";

    // A server that keeps sending, too slowly for the whole fetch's limit: that limit is the one that
    // ran out, not the stretch's.
    HTTPFetchRequest paced = trickle;
    paced.timeoutSeconds = 2.2;  // past the stretch of 2 s, within the 2.5 s the bytes take
    const auto whole = fetch(paced);
    EXPECT_EQ(errorCode(whole), urlerror::timedOut);
    EXPECT_EQ(timeLimit(whole), URLError::TimeLimit::whole);
    server.release();
}

TEST(HTTPFetchTest, RefusedStatusesAndAnnouncedLengthsEndBeforeTheBody) {
    HTTPPeer server;
    HTTPFetchRequest missing;
    missing.url = server.url("/nothing");
    missing.bodyOnlyOnSuccess = true;
    auto refused = fetch(missing);
    ASSERT_TRUE(std::holds_alternative<HTTPFetchResponse>(refused));
    EXPECT_EQ(std::get<HTTPFetchResponse>(refused).statusCode, 404);

    HTTPFetchRequest redirected;
    redirected.url = server.url("/moved");
    redirected.bodyOnlyOnSuccess = true;
    auto followed = fetch(redirected);
    ASSERT_TRUE(std::holds_alternative<HTTPFetchResponse>(followed)) << "a followed redirect is no refusal";
    EXPECT_EQ(std::get<HTTPFetchResponse>(followed).statusCode, 200);

    HTTPFetchRequest announced;
    announced.url = server.url("/big");
    // One byte below the 100000 that /big announces, so the fetch must fail; raising the limit by
    // one makes it pass.
    announced.bodyLimit = 99999;
    EXPECT_EQ(errorCode(fetch(announced)), urlerror::dataLengthExceedsMaximum);
    announced.bodyLimit = 100000;
    EXPECT_TRUE(std::holds_alternative<HTTPFetchResponse>(fetch(announced))) << "exactly the limit is taken";
    server.release();
}

TEST(HTTPFetchTest, CancelEndsAHangingFetch) {
    HTTPPeer server;
    HTTPFetchRequest request;
    request.url = server.url("/hang");
    // Starts the task directly because fetch() would block until the result, leaving no chance to
    // cancel in between.
    auto promise = std::make_shared<std::promise<HTTPFetchTask::Result>>();
    auto future = promise->get_future();
    auto task = HTTPFetchTask::start(request, testQueue(), [promise](HTTPFetchTask::Result r) { promise->set_value(std::move(r)); });
    // In flight: the server holds the request until released.
    ASSERT_TRUE(testsupport::eventually([&] { return server.lastRequest().find("/hang") != std::string::npos; }));
    task->cancel();
    // The bounded wait turns a missing completion into a failure instead of a hang. A cancelled
    // task must still complete, with the cancelled code.
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(errorCode(future.get()), urlerror::cancelled);
    server.release();
}

}  // namespace
}  // namespace muvelo::platform::net
