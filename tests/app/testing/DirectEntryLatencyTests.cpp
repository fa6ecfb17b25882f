// A direct entry's latency test: the fixed page of the endpoints on a web server of the test's own on
// 127.0.0.1, whatever test URL the user chose, over the entry's interface (loopback here; the app can
// only steer its route, not bind the socket); an entry without an interface, and one whose interface is
// missing, each named as a direct entry's failure.
#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/ExchangeLatencyProbe.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;

// Answers every request head with 204 on a kept connection; keeps the request lines.
struct DirectWeb {
    // Both pointers are copied into the peer's handler, so the mutex and the list live as long as
    // whichever of the two needs them last. They must stay declared above the peer: members are
    // built in declaration order, and the handler copies them while the peer is being built.
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    platform::net::test::TcpPeer peer;
    DirectWeb()
        : peer(
              [lock = lock, lines = lines](int fd) {
                  std::string held;
                  char c;
                  // One byte at a time never reads past a head's blank line, so a following
                  // request stays whole in the socket. A closed connection (0) or an error (-1)
                  // ends the loop.
                  while (::recv(fd, &c, 1, 0) == 1) {
                      held.push_back(c);
                      // The size is tested first because size() - 4 is unsigned and would wrap
                      // round for a shorter string.
                      if (held.size() >= 4 && held.compare(held.size() - 4, 4, "\r\n\r\n") == 0) {
                          {
                              // The line is kept before the reply goes out, so a client that has
                              // its answer is sure to find its request in requestLines(). The
                              // inner block releases the lock before the send.
                              std::lock_guard guard(*lock);
                              lines->push_back(held.substr(0, held.find("\r\n")));
                          }
                          static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\n\r\n";
                          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                          held.clear();
                      }
                  }
              },
              4) {}
    // Returns a copy taken under the lock, so the caller can walk it while a handler still
    // appends.
    std::vector<std::string> requestLines() {
        std::lock_guard guard(*lock);
        return *lines;
    }
};

class DirectSubjects final : public ProxyLatencySubjects {
public:
    // An id that is absent is no direct entry at all; an id whose DirectEntry holds nullopt is a
    // direct entry without an interface.
    std::map<UUID, DirectEntry> entries;
    std::optional<ProxyProfileDTO> profile(const UUID&) override { return std::nullopt; }
    std::optional<DirectEntry> directEntry(const UUID& entry) override {
        auto found = entries.find(entry);
        return found == entries.end() ? std::nullopt : std::optional(found->second);
    }
};

// Not a coroutine, so a stray call to testProxy throws at the call itself, before anything is
// awaited.
struct NoFrontProxy final : FrontProxiedLatencyTests {
    bool isServing() override { return false; }
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest) override { throw std::logic_error("not serving"); }
};

// The one name fills both of the interface's first two members; fallsBack alone tells the two
// records for a missing interface apart.
DirectEntryDTO directOver(std::string interface, bool fallsBack) {
    DirectEntryDTO record;
    record.id = UUID::random();
    record.name = "direct";
    record.outboundInterface = OutboundInterface{interface, interface, fallsBack};
    return record;
}

TEST(DirectEntryLatency, TheFixedPageOverTheEntrysInterfaceWhateverTheTestURL) {
    DirectWeb web;
    ReachabilityEndpoints endpoints;
    endpoints.egressHost = "127.0.0.1";
    endpoints.egressPort = web.peer.port();
    DirectSubjects subjects;
    const DirectEntryDTO loopback = directOver("lo", false);
    const DirectEntryDTO missing = directOver("muvelo-none0", false);
    const DirectEntryDTO fallsBack = directOver("muvelo-none0", true);
    const UUID noInterface = UUID::random();
    subjects.entries[loopback.id] = {loopback};
    subjects.entries[missing.id] = {missing};
    subjects.entries[fallsBack.id] = {fallsBack};
    subjects.entries[noInterface] = {std::nullopt};
    NoFrontProxy front;
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
    ProxyLatencyTester tester(std::make_shared<ExchangeLatencyProbe>(subjects, *dialer, front,
                                                                     std::make_shared<VLESSEncryptionSessions>(),
                                                                     platform::runtime::Clock::system(), endpoints),
                              defaults);
    // Differs from the fixed page in port and path, so the URL kept in a result shows which of the
    // two was used.
    const std::string setting = "http://127.0.0.1:1/generate_204";
    tester.setTestURL(setting);
    const std::string page = "http://127.0.0.1:" + std::to_string(web.peer.port()) + "/hotspot-detect.html";

    struct Case {
        const char* name;
        UUID entry;
        std::optional<LatencyFailure::Reason> failure;
        std::string testURL;
    };
    // A missing interface still reports the fixed page as its URL, while an entry with no
    // interface keeps the user's setting.
    const Case cases[] = {
        {"loopback", loopback.id, std::nullopt, page},
        {"a missing interface that falls back", fallsBack.id, std::nullopt, page},
        {"a missing interface", missing.id, LatencyFailure::Reason::interfaceUnavailable, page},
        {"no interface", noInterface, LatencyFailure::Reason::other, setting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        blockOn(tester.test(c.entry));
        const auto& result = tester.results().at(c.entry);
        EXPECT_EQ(result.testURL, c.testURL);
        if (!c.failure) {
            // The streamed text is evaluated only when the expectation fails, which is when there
            // is a failure to dereference.
            EXPECT_FALSE(result.failure.has_value()) << result.failure->technicalDetail.value_or("");
            EXPECT_TRUE(result.latency.has_value());
            EXPECT_TRUE(result.latencyWithHandshake.has_value()) << "the kept connection carries the second round";
            continue;
        }
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->reason, *c.failure) << result.failure->technicalDetail.value_or("");
        EXPECT_EQ(result.failure->subject, LatencyFailure::Subject::directEntry);
        EXPECT_FALSE(result.failure->proxyType.has_value());
        EXPECT_FALSE(result.latency.has_value());
    }
    const auto lines = web.requestLines();
    // Without this the loop below would pass on an empty list, proving nothing about the requests.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_EQ(line, "HEAD /hotspot-detect.html HTTP/1.1");
}

} // namespace
} // namespace muvelo
