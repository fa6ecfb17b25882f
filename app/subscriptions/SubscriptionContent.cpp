#include "app/subscriptions/SubscriptionContent.h"

#include "app/subscriptions/SubscriptionDates.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/BoundedJSON.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>

namespace muvelo {

namespace {

constexpr std::array<const char*, 5> skipKindNames{"unsupportedType", "unsupportedOption", "invalid", "unreadable",
                                                   "duplicateName"};

template <class T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

template <class T>
void takeOptional(const nlohmann::json& json, const char* key, std::optional<T>& value) {
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) return;
    value = found->get<T>();
}

nlohmann::json nodeJSON(const SubscriptionNode& node) {
    nlohmann::json json{{"name", node.name}, {"type", node.type}, {"host", node.host}, {"port", node.port}};
    putOptional(json, "username", node.username);
    putOptional(json, "statedUDP", node.statedUDP);
    putOptional(json, "tls", node.tls);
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

SubscriptionNode nodeFromJSON(const nlohmann::json& json) {
    SubscriptionNode node;
    node.name = json.at("name").get<std::string>();
    node.type = json.at("type").get<ProxyType>();
    node.host = json.at("host").get<std::string>();
    node.port = json.at("port").get<std::int64_t>();
    takeOptional(json, "username", node.username);
    takeOptional(json, "statedUDP", node.statedUDP);
    takeOptional(json, "tls", node.tls);
    takeOptional(json, "shadowsocks", node.shadowsocks);
    takeOptional(json, "vmess", node.vmess);
    takeOptional(json, "stream", node.stream);
    takeOptional(json, "packetEncoding", node.packetEncoding);
    takeOptional(json, "hysteria2", node.hysteria2);
    takeOptional(json, "tuic", node.tuic);
    takeOptional(json, "vless", node.vless);
    takeOptional(json, "anytls", node.anytls);
    return node;
}

// {"<case>": {"_0": value}}, or {"duplicateName": {}}.
nlohmann::json skipReasonJSON(const SubscriptionSkipReason& reason) {
    nlohmann::json payload = nlohmann::json::object();
    if (reason.kind != SubscriptionSkipReason::Kind::duplicateName) payload["_0"] = reason.value;
    return nlohmann::json{{skipKindNames[static_cast<std::size_t>(reason.kind)], payload}};
}

SubscriptionSkipReason skipReasonFromJSON(const nlohmann::json& json) {
    if (!json.is_object() || json.size() != 1) throw std::invalid_argument("skip reason");
    for (std::size_t i = 0; i < skipKindNames.size(); ++i) {
        auto found = json.find(skipKindNames[i]);
        if (found == json.end()) continue;
        SubscriptionSkipReason reason;
        reason.kind = static_cast<SubscriptionSkipReason::Kind>(i);
        if (reason.kind != SubscriptionSkipReason::Kind::duplicateName) reason.value = found->at("_0").get<std::string>();
        return reason;
    }
    throw std::invalid_argument("skip reason");
}

} // namespace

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
        json["nodes"] = std::move(nodeList);
        json["skipped"] = std::move(skippedList);
        putOptional(json, "usage", usage);
        putOptional(json, "entityTag", entityTag);
        json["fetchedAt"] = subscriptiondates::iso8601(fetchedAt);
        putOptional(json, "nodesNotKept", nodesNotKept);
        putOptional(json, "skippedNotListed", skippedNotListed);
        const std::string text = json.dump();
        return Bytes(text.begin(), text.end());
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<SubscriptionContent> SubscriptionContent::decoded(const Bytes& data) {
    auto json = parseBoundedJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!json || !json->is_object()) return std::nullopt;
    try {
        SubscriptionContent content;
        for (const auto& node : json->at("nodes")) content.nodes.push_back(nodeFromJSON(node));
        for (const auto& item : json->at("skipped")) {
            SubscriptionSkippedNode entry;
            takeOptional(item, "name", entry.name);
            takeOptional(item, "type", entry.type);
            entry.reason = skipReasonFromJSON(item.at("reason"));
            content.skipped.push_back(std::move(entry));
        }
        takeOptional(*json, "usage", content.usage);
        takeOptional(*json, "entityTag", content.entityTag);
        auto fetched = subscriptiondates::fromISO8601(json->at("fetchedAt").get<std::string>());
        if (!fetched) return std::nullopt;
        content.fetchedAt = *fetched;
        takeOptional(*json, "nodesNotKept", content.nodesNotKept);
        takeOptional(*json, "skippedNotListed", content.skippedNotListed);
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

UUID nameBasedUUID(const UUID& space, std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    std::string composed(name);
    if (const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status); U_SUCCESS(status)) {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
        icu::UnicodeString normal = nfc->normalize(text, status);
        if (U_SUCCESS(status)) {
            composed.clear();
            normal.toUTF8String(composed);
        }
    }
    platform::crypto::SHA1 digest;
    digest.update(platform::crypto::ByteView(space.bytes().data(), space.bytes().size()));
    digest.update(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(composed.data()), composed.size()));
    const Bytes sum = digest.finalize();
    UUID::Bytes16 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = sum[i];
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

} // namespace muvelo
