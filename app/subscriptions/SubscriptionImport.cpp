#include "app/subscriptions/SubscriptionImport.h"

#include "app/subscriptions/SubscriptionYAML.h"

#include <unicode/utf8.h>

#include <charconv>
#include <set>

namespace muvelo {

namespace {

bool isUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string_view withoutLeadingSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    return text;
}

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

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

SubscriptionImport::Entry entryOf(const SubscriptionYAMLValue& value) {
    using Kind = SubscriptionSkipReason::Kind;
    if (value.kind() != SubscriptionYAMLValue::Kind::mapping) return skippedEntry(std::nullopt, std::nullopt, Kind::invalid, "entry");
    const auto name = textField(value, "name");
    const auto type = textField(value, "type");
    if (!name || name->empty()) return skippedEntry(name, type, Kind::invalid, "name");
    if (!type) return skippedEntry(name, type, Kind::invalid, "type");
    SubscriptionImport::Candidate candidate;
    SubscriptionNode& node = candidate.node;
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
    } else if (*type == "trojan") {
        node.type = ProxyType::trojan;
        ProxyTLSOptions tls;
        tls.serverName = textField(value, "sni");
        tls.skipsCertificateVerification = flagField(value, "skip-cert-verify").value_or(false);
        node.tls = tls;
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
    node.statedUDP = flagField(value, "udp");
    candidate.secret = textField(value, "password");
    if ((node.type == ProxyType::shadowsocks || node.type == ProxyType::trojan) && !candidate.secret) {
        return skippedEntry(name, type, Kind::invalid, "password");
    }
    return candidate;
}

} // namespace

std::variant<std::vector<SubscriptionImport::Entry>, SubscriptionFormat::Failure> SubscriptionImport::entries(const Bytes& body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!isUTF8(text)) return SubscriptionFormat::Failure::notText;
    const std::string_view start = withoutLeadingSpace(text);
    if (start.empty()) return SubscriptionFormat::Failure::empty;
    if (startsWithCaseless(start, "<!doctype html") || startsWithCaseless(start, "<html")) return SubscriptionFormat::Failure::webPage;
    auto items = SubscriptionYAML::items(text);
    if (!items) return SubscriptionFormat::Failure::unrecognized;
    if (items->size() > entryLimit) return SubscriptionFormat::Failure::tooManyNodes;
    std::vector<Entry> entries;
    entries.reserve(items->size());
    for (const auto& item : *items) {
        if (const auto* unreadable = std::get_if<SubscriptionYAML::Unreadable>(&item)) {
            entries.push_back(skippedEntry(unreadable->nameHint, std::nullopt, SubscriptionSkipReason::Kind::unreadable, unreadable->reason));
        } else {
            entries.push_back(entryOf(std::get<SubscriptionYAMLValue>(item)));
        }
    }
    return entries;
}

SubscriptionImportResult SubscriptionImport::collect(std::vector<Entry> entries, const std::optional<SubscriptionNameFilter>& include,
                                                     const std::optional<SubscriptionNameFilter>& exclude) {
    SubscriptionImportResult result;
    std::vector<Candidate> candidates;
    std::set<std::string> names;
    for (Entry& entry : entries) {
        if (auto* skipped = std::get_if<SubscriptionSkippedNode>(&entry)) {
            result.skipped.push_back(std::move(*skipped));
            continue;
        }
        auto& candidate = std::get<Candidate>(entry);
        if (!names.insert(candidate.node.name).second) {
            result.skipped.push_back({candidate.node.name, std::string(rawValue(candidate.node.type)),
                                      SubscriptionSkipReason{SubscriptionSkipReason::Kind::duplicateName, ""}});
            continue;
        }
        candidates.push_back(std::move(candidate));
    }
    std::vector<bool> keep(candidates.size(), candidates.size() <= nodeLimit);
    if (candidates.size() > nodeLimit) {
        const auto passes = [&](const std::string& name) {
            if (include && !include->findsMatch(name)) return false;
            if (exclude && !exclude->isInvalid() && exclude->findsMatch(name)) return false;
            return true;
        };
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size() && kept < nodeLimit; ++i) {
            if (passes(candidates[i].node.name)) keep[i] = true, ++kept;
        }
        for (std::size_t i = 0; i < candidates.size() && kept < nodeLimit; ++i) {
            if (!keep[i]) keep[i] = true, ++kept;
        }
        result.nodesNotKept = static_cast<std::int64_t>(candidates.size() - kept);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!keep[i]) continue;
        if (candidates[i].secret) result.secrets[candidates[i].node.name] = *candidates[i].secret;
        result.nodes.push_back(std::move(candidates[i].node));
    }
    return result;
}

} // namespace muvelo
