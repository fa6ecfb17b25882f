// The record of the header's usage example, compiled and round-tripped as written there.
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <variant>

namespace muvelo {
// Its converters are declared here and supplied at the MUVELO_JSON_ENUM line below. nlohmann/json
// finds them by argument-dependent lookup, so they must stay in the namespace of the type.
enum class ExampleKind { socks5, http };
void to_json(nlohmann::json& j, const ExampleKind& v);
void from_json(const nlohmann::json& j, ExampleKind& v);

// Holds exactly one alternative; a default-constructed target holds Proxy, the first in the list.
// The defaulted comparison needs operator== on every alternative, even the empty Direct.
struct ExampleTarget {
    struct Proxy { UUID id; bool operator==(const Proxy&) const = default; };
    struct Direct { bool operator==(const Direct&) const = default; };
    struct Block { std::string reason; bool operator==(const Block&) const = default; };
    std::variant<Proxy, Direct, Block> value;
    bool operator==(const ExampleTarget&) const = default;
};
void to_json(nlohmann::json& j, const ExampleTarget& v);
void from_json(const nlohmann::json& j, ExampleTarget& v);

struct ExampleDTO {
    UUID id;
    std::string name;
    std::optional<std::string> username;
    bool isEnabled = true;
    std::vector<std::string> alpn;
    ExampleKind kind = ExampleKind::socks5;
    ExampleTarget target;
    Date createdAt;
    bool operator==(const ExampleDTO&) const = default;
};
void to_json(nlohmann::json& j, const ExampleDTO& v);
void from_json(const nlohmann::json& j, ExampleDTO& v);

MUVELO_JSON_ENUM(ExampleKind, {ExampleKind::socks5, "socks5"}, {ExampleKind::http, "http"})

void to_json(nlohmann::json& j, const ExampleTarget& v) {
    json::Writer w(j);
    // The case name becomes the only key and its payload the nested object. The unlabelled id goes
    // under "_0", as in {"proxy":{"_0":id}}, while Direct sets nothing and yields {"direct":{}}.
    if (auto* p = std::get_if<ExampleTarget::Proxy>(&v.value)) w.singleCase("proxy").set("_0", p->id);
    else if (std::holds_alternative<ExampleTarget::Direct>(v.value)) w.singleCase("direct");
    else w.singleCase("block").set("reason", std::get<ExampleTarget::Block>(v.value).reason);
}
void from_json(const nlohmann::json& j, ExampleTarget& v) {
    json::Reader r(j);
    // The index is the position in this list, so the list and the switch must change together:
    // "proxy" gives 0, "direct" 1, and "block" 2, which lands in default.
    auto c = r.singleCase({"proxy", "direct", "block"});
    switch (c.index) {
    case 0: v.value = ExampleTarget::Proxy{c.payload.required<UUID>("_0")}; break;
    case 1: v.value = ExampleTarget::Direct{}; break;
    default: v.value = ExampleTarget::Block{c.payload.required<std::string>("reason")}; break;
    }
}

void to_json(nlohmann::json& j, const ExampleDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    // An empty username leaves the key out altogether instead of writing null.
    w.setIfPresent("username", v.username);
    w.set("isEnabled", v.isEnabled);
    w.set("alpn", v.alpn);
    w.set("kind", v.kind);
    w.set("target", v.target);
    w.set("createdAt", v.createdAt);
}
// Fields are assigned as they are read, so a throw partway leaves v with the earlier fields
// already replaced.
void from_json(const nlohmann::json& j, ExampleDTO& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    v.username = r.optional<std::string>("username");
    // A missing key gives true, matching the member's own default.
    v.isEnabled = r.value("isEnabled", true);
    v.alpn = r.list<std::string>("alpn");
    v.kind = r.required<ExampleKind>("kind");
    v.target = r.required<ExampleTarget>("target");
    v.createdAt = r.required<Date>("createdAt");
}
} // namespace muvelo

namespace muvelo::json {
namespace {

// Leaves out username and isEnabled to exercise their fallbacks, and carries an unknown "extra"
// key that decoding must ignore. The id is lower case, while uuidString gives upper case.
const char* kExampleText = R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"Tokyo","alpn":["h2"],
    "kind":"http","target":{"block":{"reason":"no"}},"createdAt":12.5,"extra":[1,2]})";

TEST(ExampleRecord, ReadsWritesAndReadsBackEqual) {
    auto dto = decodeJSON<ExampleDTO>(std::string_view(kExampleText));
    EXPECT_EQ(dto.id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(dto.name, "Tokyo");
    EXPECT_FALSE(dto.username.has_value());
    EXPECT_TRUE(dto.isEnabled);
    EXPECT_EQ(dto.kind, ExampleKind::http);
    EXPECT_EQ(dto.target, ExampleTarget{ExampleTarget::Block{"no"}});
    EXPECT_EQ(dto.createdAt.timeIntervalSinceReferenceDate, 12.5);

    std::string text = encodeJSON(dto);
    EXPECT_EQ(text.find("username"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(decodeJSON<ExampleDTO>(text), dto);

    dto.username = "alice";
    dto.target.value = ExampleTarget::Proxy{UUID::random()};
    EXPECT_EQ(decodeJSON<ExampleDTO>(encodeJSON(dto)), dto);
    dto.target.value = ExampleTarget::Direct{};
    // Compares parsed values, not text, so spacing cannot affect the result.
    EXPECT_EQ(nlohmann::json::parse(encodeJSON(dto))["target"], nlohmann::json::parse(R"({"direct":{}})"));
    EXPECT_EQ(decodeJSON<ExampleDTO>(encodeJSON(dto)), dto);
}

// The bad value sits two levels down, so the path must gather a key from each nested reader:
// target, then proxy, then _0. The id is present but malformed, hence dataCorrupted.
TEST(ExampleRecord, NestedFailureNamesTheWholePath) {
    std::string text = R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"x","alpn":[],"kind":"http",
        "target":{"proxy":{"_0":"nope"}},"createdAt":0})";
    try {
        decodeJSON<ExampleDTO>(text);
        FAIL() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(codingPathText(e.codingPath()), "target.proxy._0");
        EXPECT_NE(e.description().find("target.proxy._0"), std::string::npos) << e.description();
    }
}

} // namespace
} // namespace muvelo::json
