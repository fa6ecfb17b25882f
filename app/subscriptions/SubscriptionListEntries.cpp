#include "app/subscriptions/SubscriptionListEntries.h"

#include <charconv>

namespace muvelo {

namespace {

const SubscriptionYAMLValue* field(const SubscriptionYAMLValue& mapping, std::string_view key) {
    for (const auto& entry : mapping.entries()) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

std::optional<std::string> textField(const SubscriptionYAMLValue& mapping, std::string_view key) {
    const auto* value = field(mapping, key);
    if (!value || value->kind() != SubscriptionYAMLValue::Kind::scalar) return std::nullopt;
    return value->text();
}

std::optional<bool> flagField(const SubscriptionYAMLValue& mapping, std::string_view key) {
    auto text = textField(mapping, key);
    if (!text) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    return std::nullopt;
}

SubscriptionSkippedNode skippedEntry(std::optional<std::string> name, std::optional<std::string> type,
                                     SubscriptionSkipReason::Kind kind, std::string value) {
    return SubscriptionSkippedNode{std::move(name), std::move(type), SubscriptionSkipReason{kind, std::move(value)}};
}

} // namespace

SubscriptionImport::Entry SubscriptionImport::parseListEntry(const SubscriptionYAMLValue& value) {
    using Kind = SubscriptionSkipReason::Kind;
    if (value.kind() != SubscriptionYAMLValue::Kind::mapping) return skippedEntry(std::nullopt, std::nullopt, Kind::invalid, "entry");
    const auto name = textField(value, "name");
    const auto type = textField(value, "type");
    if (!name || name->empty()) return skippedEntry(name, type, Kind::invalid, "name");
    if (!type) return skippedEntry(name, type, Kind::invalid, "type");
    SubscriptionImport::Candidate candidate;
    ProxyDraft& node = candidate.draft;
    candidate.name = *name;
    node.name = *name;
    if (*type == "socks5") {
        node.type = ProxyType::socks5;
    } else if (*type == "http") {
        node.type = flagField(value, "tls").value_or(false) ? ProxyType::https : ProxyType::http;
    } else if (*type == "ss") {
        node.type = ProxyType::shadowsocks;
        const auto cipher = textField(value, "cipher");
        const auto method = cipher ? ShadowsocksMethod::fromRawValue(*cipher) : std::nullopt;
        if (!method) return skippedEntry(name, type, Kind::unsupportedOption, "cipher " + cipher.value_or(""));
        if (field(value, "plugin")) return skippedEntry(name, type, Kind::unsupportedOption, "plugin");
        node.shadowsocks = ShadowsocksOptions{*method, std::nullopt, std::nullopt, std::nullopt};
        node.supportsUDP = true;
    } else if (*type == "trojan") {
        node.type = ProxyType::trojan;
        node.stream = ProxyDraft::defaultStream(ProxyType::trojan);
        node.tls.serverName = textField(value, "sni");
        node.tls.skipsCertificateVerification = flagField(value, "skip-cert-verify").value_or(false);
    } else {
        return skippedEntry(name, type, Kind::unsupportedType, *type);
    }
    const auto server = textField(value, "server");
    if (!server || server->empty()) return skippedEntry(name, type, Kind::invalid, "server");
    node.host = *server;
    const auto port = textField(value, "port");
    std::int64_t number = 0;
    if (!port || std::from_chars(port->data(), port->data() + port->size(), number).ptr != port->data() + port->size() ||
        number < 1 || number > 65535) {
        return skippedEntry(name, type, Kind::invalid, "port");
    }
    node.port = number;
    node.username = textField(value, "username");
    candidate.statedUDP = flagField(value, "udp");
    candidate.secret = textField(value, "password");
    if ((node.type == ProxyType::shadowsocks || node.type == ProxyType::trojan) && !candidate.secret) {
        return skippedEntry(name, type, Kind::invalid, "password");
    }
    return candidate;
}


} // namespace muvelo
