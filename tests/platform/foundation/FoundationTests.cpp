#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UUID.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <optional>

#include <chrono>
#include <cmath>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace muvelo {
namespace {

TEST(Base64, RFC4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encoded(testsupport::ascii(plain)), encoded);
        EXPECT_EQ(base64Decoded(encoded), testsupport::ascii(plain)) << encoded;
    }
    Bytes high{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64Encoded(high), "+/+/");
    EXPECT_EQ(base64Decoded("+/+/"), high);
}

// Every remainder of three, over every byte value: the text is exactly as long as its groups and
// decodes back to the same bytes, no byte short or over.
TEST(Base64, EveryLengthRoundTripsExactly) {
    for (std::size_t length = 0; length <= 260; ++length) {
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + length);
        const std::string text = base64Encoded(data);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        EXPECT_EQ(base64Decoded(text), data) << length;
    }
}

TEST(Base64, MalformedTextGivesNone) {
    for (const char* bad : {"Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9v ",
                            "Zm9-", "Zm9_", "Zm9v=", "Zm9v===="}) {
        EXPECT_FALSE(base64Decoded(bad).has_value()) << bad;
    }
    EXPECT_FALSE(base64Decoded(std::string_view("Zm\0v", 4)).has_value());
}

TEST(Hex, DecodesEitherCaseAndRefusesWhatIsNotHex) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"00ff", Bytes{0x00, 0xFF}},
        {"aBcD09", Bytes{0xAB, 0xCD, 0x09}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0 ", std::nullopt},
        {std::string_view("0\0", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        Bytes out(c.text.size() / 2);
        const bool decoded = hexDecode(c.text, out.data());
        EXPECT_EQ(decoded, c.bytes.has_value()) << c.text;
        if (c.bytes) {
            EXPECT_EQ(out, *c.bytes) << c.text;
        }
    }
}

TEST(UUIDText, ParsesEitherCaseAndWritesUpperCase) {
    auto id = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(id->bytes()[0], 0xE6);
    EXPECT_EQ(id->bytes()[15], 0x5F);
    EXPECT_EQ(UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");

    for (const char* bad : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                            "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
                            "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", "X621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            " 621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5}",
                            "+621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::fromString(bad).has_value()) << bad;
    }
}

// Both sources of new identifiers: the system's for each, and each thread's own generator.
const struct {
    const char* name;
    UUID (*make)();
} uuidSources[] = {{"random", &UUID::random}, {"unique", &UUID::unique}};

TEST(UUIDRandom, IsVersion4AndDistinct) {
    for (const auto& source : uuidSources) {
        SCOPED_TRACE(source.name);
        std::unordered_set<UUID> seen;
        for (int i = 0; i < 200; ++i) {
            UUID id = source.make();
            EXPECT_EQ(id.bytes()[6] >> 4, 4);
            EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
            std::string text = id.uuidString();
            EXPECT_EQ(text[14], '4');
            EXPECT_EQ(UUID::fromString(text), id);
            seen.insert(id);
        }
        EXPECT_EQ(seen.size(), 200u);
    }
}

// Threads and forked children each draw a sequence of their own: a generator shared or seeded alike
// would repeat the same identifiers.
TEST(UUIDRandom, ThreadsAndForkedChildrenDrawApart) {
    for (const auto& source : uuidSources) {
        SCOPED_TRACE(source.name);
        constexpr int threads = 4, each = 500;
        std::vector<std::vector<UUID>> drawn(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) drawn[t].push_back(source.make());
            });
        }
        for (auto& worker : workers) worker.join();
        std::unordered_set<UUID> seen;
        for (const auto& ids : drawn) seen.insert(ids.begin(), ids.end());
        EXPECT_EQ(seen.size(), std::size_t(threads * each));

        source.make(); // this thread's generator is seeded before the fork
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const UUID id = source.make();
            const bool sent = ::write(pipe[1], id.bytes().data(), 16) == 16;
            ::_exit(sent ? 0 : 1);
        }
        ::close(pipe[1]);
        const UUID here = source.make();
        UUID::Bytes16 bytes{};
        EXPECT_EQ(::read(pipe[0], bytes.data(), bytes.size()), 16);
        ::close(pipe[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(UUID(bytes), here) << "the child went on with the parent's sequence";
    }
}

TEST(UUIDOrder, FollowsTheBytes) {
    auto a = *UUID::fromString("00000000-0000-0000-0000-0000000000FF");
    auto b = *UUID::fromString("00000000-0000-0000-0000-000000000100");
    auto c = *UUID::fromString("01000000-0000-0000-0000-000000000000");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    std::set<UUID> ordered{c, a, b, a};
    EXPECT_EQ(std::vector<UUID>(ordered.begin(), ordered.end()), (std::vector<UUID>{a, b, c}));
}

TEST(DateClock, ConvertsToAndFromUnixTime) {
    EXPECT_EQ(Date::fromTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate, 0);
    EXPECT_EQ(Date{-978307200.5}.timeIntervalSince1970(), -0.5);
    Date d{100.25};
    EXPECT_EQ(d.addingTimeInterval(1.5).timeIntervalSince(d), 1.5);
    EXPECT_LT(d, d.addingTimeInterval(0.001));

    double unixNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::fabs(Date::now().timeIntervalSince1970() - unixNow), 5.0);
}

TEST(URLParse, SplitsAbsoluteURLs) {
    struct Row {
        const char* text;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<uint16_t> port;
        const char* path;
        std::optional<std::string> query;
    };
    const Row rows[] = {
        {"https://example.com/sub?token=a&b=1#top", "https", "example.com", std::nullopt, "/sub", "token=a&b=1"},
        {"HTTP://Example.com:8080", "http", "Example.com", 8080, "", std::nullopt},
        {"http://user:pw@10.0.0.1:0/", "http", "10.0.0.1", 0, "/", std::nullopt},
        {"https://[2001:db8::1]:443/generate_204", "https", "2001:db8::1", 443, "/generate_204", std::nullopt},
        {"http://[::1]/x", "http", "::1", std::nullopt, "/x", std::nullopt},
        {"http://host:/p", "http", "host", std::nullopt, "/p", std::nullopt},
        {"http://h?q", "http", "h", std::nullopt, "", "q"},
        {"mailto:a@b.c", "mailto", std::nullopt, std::nullopt, "a@b.c", std::nullopt},
        {"file:///tmp/a.json", "file", "", std::nullopt, "/tmp/a.json", std::nullopt},
    };
    for (const auto& r : rows) {
        auto url = URL::parse(r.text);
        ASSERT_TRUE(url) << r.text;
        EXPECT_EQ(url->absoluteString, r.text);
        EXPECT_EQ(url->scheme, r.scheme) << r.text;
        EXPECT_EQ(url->host, r.host) << r.text;
        EXPECT_EQ(url->port, r.port) << r.text;
        EXPECT_EQ(url->path, r.path) << r.text;
        EXPECT_EQ(url->query, r.query) << r.text;
    }
    EXPECT_EQ(URL::parse("https://e.com/#frag")->fragment, "frag");
}

TEST(URLParse, RejectsWhatIsNoAbsoluteURL) {
    for (const char* bad : {"", "example.com", "/path/only", "://x", "1http://x", "ht tp://x", "http://a b/",
                            "http://x\n", "http://h:65536/", "http://h:8o/", "http://h:123456/", "http://[::1/",
                            "http://[::1]x/", "http://[zz]/", "ht_p://x"}) {
        EXPECT_FALSE(URL::parse(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace muvelo
