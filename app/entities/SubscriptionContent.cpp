/*
 * Turns a subscription's content into JSON bytes and back, and derives name-based identifiers.
 * encoded builds the document from nodeJSON and skipReasonJSON; decoded walks the same keys with
 * nodeFromJSON and skipReasonFromJSON, so a change to one side needs its match on the other. The
 * readers check presence and JSON type through required and optionalField, which throw
 * ContentShapeError, and decoded turns an exception thrown while reading into an empty result.
 * nameBasedUUID stands apart from the JSON and depends only on its two arguments.
 */
#include "app/entities/SubscriptionContent.h"

#include "app/entities/SubscriptionDates.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/BoundedJSON.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <stdexcept>

namespace muvelo {

namespace {

// Indexed by SubscriptionSkipReason::Kind in both directions, so the order must stay that of the
// enum. The names are also the stored keys: renaming one makes content already stored under the
// old name unreadable.
constexpr std::array<const char*, 5> skipKindNames{"unsupportedType", "unsupportedOption", "invalid", "unreadable",
                                                   "duplicateName"};

// Reading stops at the first field that is not as the stored form writes it.
struct ContentShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class JSONKind { string, integer, boolean, object, array };

bool hasKind(const nlohmann::json& json, JSONKind kind) {
    switch (kind) {
    case JSONKind::string: return json.is_string();
    // A number held as floating point is refused even when it is whole, so 443 passes and 443.0
    // does not.
    case JSONKind::integer: return json.is_number_integer();
    case JSONKind::boolean: return json.is_boolean();
    case JSONKind::object: return json.is_object();
    case JSONKind::array: return json.is_array();
    }
    return false;
}

// The reference points into `json`, so the document must outlive its use. The three failures throw
// alike and differ only in their message.
const nlohmann::json& required(const nlohmann::json& json, const char* key, JSONKind kind) {
    auto found = json.find(key);
    if (found == json.end()) throw ContentShapeError(std::string("key not found: ") + key);
    if (found->is_null()) throw ContentShapeError(std::string("value not found: ") + key);
    if (!hasKind(*found, kind)) throw ContentShapeError(std::string("type mismatch: ") + key);
    return *found;
}

// Missing and null both read as absent.
const nlohmann::json* optionalField(const nlohmann::json& json, const char* key, JSONKind kind) {
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) return nullptr;
    if (!hasKind(*found, kind)) throw ContentShapeError(std::string("type mismatch: ") + key);
    return &*found;
}

// An absent value leaves its key out instead of writing null, which gives it one stored form
// although the reader accepts both.
template <class T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

// Leaves `value` as it was when the field is absent, so callers pass a fresh optional. A nested
// type's own conversion may throw as well, and decoded catches that too.
template <class T>
void takeOptional(const nlohmann::json& json, const char* key, JSONKind kind, std::optional<T>& value) {
    if (const auto* found = optionalField(json, key, kind)) value = found->get<T>();
}

nlohmann::json nodeJSON(const SubscriptionNode& node) {
    // These five keys are written for every node because nodeFromJSON requires them; the rest
    // appear only when set.
    nlohmann::json json{{"name", node.name}, {"type", node.type}, {"host", node.host}, {"port", node.port}, {"tls", node.tls}};
    putOptional(json, "username", node.username);
    putOptional(json, "statedUDP", node.statedUDP);
    putOptional(json, "shadowsocks", node.shadowsocks);
    putOptional(json, "vmess", node.vmess);
    putOptional(json, "stream", node.stream);
    putOptional(json, "packetEncoding", node.packetEncoding);
    putOptional(json, "hysteria2", node.hysteria2);
    putOptional(json, "tuic", node.tuic);
    putOptional(json, "vless", node.vless);
    putOptional(json, "anytls", node.anytls);
    return json;
}

ProxyType proxyTypeFromJSON(const nlohmann::json& json) {
    // get_ref throws unless the value is a string, which the caller has already checked through
    // required.
    auto type = proxyTypeFromRawValue(json.get_ref<const std::string&>());
    if (!type) throw ContentShapeError("corrupt data: type");
    return *type;
}

SubscriptionNode nodeFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw ContentShapeError("type mismatch: node");
    SubscriptionNode node;
    node.name = required(json, "name", JSONKind::string).get<std::string>();
    node.type = proxyTypeFromJSON(required(json, "type", JSONKind::string));
    node.host = required(json, "host", JSONKind::string).get<std::string>();
    node.port = required(json, "port", JSONKind::integer).get<std::int64_t>();
    takeOptional(json, "username", JSONKind::string, node.username);
    takeOptional(json, "statedUDP", JSONKind::boolean, node.statedUDP);
    node.tls = required(json, "tls", JSONKind::object).get<ProxyTLSOptions>();
    takeOptional(json, "shadowsocks", JSONKind::object, node.shadowsocks);
    takeOptional(json, "vmess", JSONKind::object, node.vmess);
    takeOptional(json, "stream", JSONKind::object, node.stream);
    // An unknown encoding throws instead of reading as absent, so one such node makes decoded
    // refuse the whole content.
    if (const auto* encoding = optionalField(json, "packetEncoding", JSONKind::string)) {
        const std::string& text = encoding->get_ref<const std::string&>();
        if (text == "plain") node.packetEncoding = V2RayPacketEncoding::plain;
        else if (text == "xudp") node.packetEncoding = V2RayPacketEncoding::xudp;
        else throw ContentShapeError("corrupt data: packetEncoding");
    }
    takeOptional(json, "hysteria2", JSONKind::object, node.hysteria2);
    takeOptional(json, "tuic", JSONKind::object, node.tuic);
    takeOptional(json, "vless", JSONKind::object, node.vless);
    takeOptional(json, "anytls", JSONKind::object, node.anytls);
    return node;
}

// {"<case>": {"_0": value}}, or {"duplicateName": {}}.
nlohmann::json skipReasonJSON(const SubscriptionSkipReason& reason) {
    // Starts as an object and not as null, because skipReasonFromJSON refuses a payload that is
    // not an object, even the empty one of a duplicate name.
    nlohmann::json payload = nlohmann::json::object();
    if (reason.kind != SubscriptionSkipReason::Kind::duplicateName) payload["_0"] = reason.value;
    return nlohmann::json{{skipKindNames[static_cast<std::size_t>(reason.kind)], payload}};
}

// Exactly one case key counts; other keys are ignored.
SubscriptionSkipReason skipReasonFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw ContentShapeError("type mismatch: reason");
    std::optional<std::size_t> found;
    // Goes through all the names without stopping at the first hit, so that an object with both
    // "invalid" and "unreadable" is refused and not read as whichever comes first.
    for (std::size_t i = 0; i < skipKindNames.size(); ++i) {
        if (!json.contains(skipKindNames[i])) continue;
        if (found) throw ContentShapeError("Invalid number of keys found, expected one.");
        found = i;
    }
    if (!found) throw ContentShapeError("Invalid number of keys found, expected one.");
    const nlohmann::json& payload = json.at(skipKindNames[*found]);
    if (!payload.is_object()) throw ContentShapeError("type mismatch: reason");
    SubscriptionSkipReason reason;
    // The index found in skipKindNames is the enum's value, the reverse of the lookup in
    // skipReasonJSON.
    reason.kind = static_cast<SubscriptionSkipReason::Kind>(*found);
    if (reason.kind != SubscriptionSkipReason::Kind::duplicateName) {
        reason.value = required(payload, "_0", JSONKind::string).get<std::string>();
    }
    return reason;
}

} // namespace

// Empty bytes can only mean failure: even a content without nodes encodes to an object with its
// "nodes", "skipped" and "fetchedAt" keys.
Bytes SubscriptionContent::encoded() const {
    try {
        nlohmann::json json = nlohmann::json::object();  // nlohmann's objects keep their keys sorted
        nlohmann::json nodeList = nlohmann::json::array();
        for (const SubscriptionNode& node : nodes) nodeList.push_back(nodeJSON(node));
        nlohmann::json skippedList = nlohmann::json::array();
        for (const SubscriptionSkippedNode& entry : skipped) {
            nlohmann::json item{{"reason", skipReasonJSON(entry.reason)}};
            putOptional(item, "name", entry.name);
            putOptional(item, "type", entry.type);
            skippedList.push_back(std::move(item));
        }
        // Both lists are written even when empty, since decoded requires the two keys.
        json["nodes"] = std::move(nodeList);
        json["skipped"] = std::move(skippedList);
        putOptional(json, "usage", usage);
        putOptional(json, "entityTag", entityTag);
        json["fetchedAt"] = subscriptiondates::iso8601(fetchedAt);
        putOptional(json, "nodesNotKept", nodesNotKept);
        putOptional(json, "skippedNotListed", skippedNotListed);
        // Invalid UTF-8 in a name fails the encoding rather than being stored altered.
        const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return Bytes(text.begin(), text.end());
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<SubscriptionContent> SubscriptionContent::decoded(const Bytes& data) {
    auto json = parseBoundedJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!json || !json->is_object()) return std::nullopt;
    // Fields are read into a local value, so a throw halfway discards what was read. The handler
    // takes std::exception to cover nlohmann's own errors besides ContentShapeError.
    try {
        SubscriptionContent content;
        for (const auto& node : required(*json, "nodes", JSONKind::array)) content.nodes.push_back(nodeFromJSON(node));
        for (const auto& item : required(*json, "skipped", JSONKind::array)) {
            if (!item.is_object()) throw ContentShapeError("type mismatch: skipped");
            SubscriptionSkippedNode entry;
            takeOptional(item, "name", JSONKind::string, entry.name);
            takeOptional(item, "type", JSONKind::string, entry.type);
            entry.reason = skipReasonFromJSON(required(item, "reason", JSONKind::object));
            content.skipped.push_back(std::move(entry));
        }
        takeOptional(*json, "usage", JSONKind::object, content.usage);
        takeOptional(*json, "entityTag", JSONKind::string, content.entityTag);
        auto fetched = subscriptiondates::fromISO8601(required(*json, "fetchedAt", JSONKind::string).get<std::string>());
        if (!fetched) return std::nullopt;
        content.fetchedAt = *fetched;
        takeOptional(*json, "nodesNotKept", JSONKind::integer, content.nodesNotKept);
        takeOptional(*json, "skippedNotListed", JSONKind::integer, content.skippedNotListed);
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

UUID nameBasedUUID(const UUID& space, std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    // Starts as the name's own bytes, which are what gets hashed if ICU cannot supply the
    // normalizer or fails to normalize.
    std::string composed(name);
    if (const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status); U_SUCCESS(status)) {
        // For example "e" followed by U+0301 (65 CC 81) becomes U+00E9 (C3 A9), the same bytes as
        // a name typed with the single character.
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
        icu::UnicodeString normal = nfc->normalize(text, status);
        if (U_SUCCESS(status)) {
            // toUTF8String appends, so without this the original name would stay in front of the
            // composed one.
            composed.clear();
            normal.toUTF8String(composed);
        }
    }
    platform::crypto::SHA1 digest;
    // The namespace bytes go in before the name, as version 5 UUIDs require; another order would
    // change every identifier.
    digest.update(platform::crypto::ByteView(space.bytes().data(), space.bytes().size()));
    digest.update(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(composed.data()), composed.size()));
    const Bytes sum = digest.finalize();
    UUID::Bytes16 bytes{};
    // SHA-1 gives 20 bytes, of which the first 16 are kept.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = sum[i];
    // Sets the high four bits to version 5 and keeps the low four: 0xA7 becomes 0x57.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    // Sets the top two bits to 10, the standard variant, and keeps the other six: 0x12 becomes
    // 0x92.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

} // namespace muvelo
