#include "app/proxies/ProxyFormFields.h"

#include "shared/options/OptionText.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <set>

namespace muvelo {

using optiontext::Blanks;

std::vector<std::vector<OutboundDirectory::Entry>> FrontProxyChoices::sections(const FrontProxyChoices& choices) {
    std::vector<std::vector<OutboundDirectory::Entry>> sections;
    for (const auto* list : {&choices.groups, &choices.proxies}) {
        if (!list->empty()) sections.push_back(*list);
    }
    return sections;
}

namespace {

// Depth first, with a stack and a visited set, so that loops already stored end the walk.
bool frontWalkReaches(const UUID& start, const UUID& edited, const FrontProxyChoices::Links& links) {
    std::vector<UUID> stack{start};
    std::set<UUID> visited;
    while (!stack.empty()) {
        const UUID id = stack.back();
        stack.pop_back();
        if (id == edited) return true;
        if (!visited.insert(id).second) continue;
        if (auto members = links.members.find(id); members != links.members.end()) {
            stack.insert(stack.end(), members->second.begin(), members->second.end());
        } else if (auto front = links.frontProxies.find(id); front != links.frontProxies.end() && front->second) {
            stack.push_back(*front->second);
        }
    }
    return false;
}

} // namespace

FrontProxyChoices FrontProxyChoices::make(const std::vector<OutboundDirectory::Entry>& proxies,
                                          const std::vector<OutboundDirectory::Entry>& groups, const std::optional<UUID>& edited,
                                          const std::optional<UUID>& current, const Links& links) {
    const auto offered = [&](const OutboundDirectory::Entry& entry) {
        if (current && entry.id == *current) return true;
        if (!edited) return true;
        return !frontWalkReaches(entry.id, *edited, links);
    };
    FrontProxyChoices choices;
    for (const auto& group : groups) {
        if (offered(group)) choices.groups.push_back(group);
    }
    for (const auto& proxy : proxies) {
        if (proxy.kind.kind != ProxyEntryKind::proxy) continue;
        if (offered(proxy)) choices.proxies.push_back(proxy);
    }
    return choices;
}

ProxyStreamFormFields ProxyStreamFormFields::fromDraft(const ProxyDraft& draft) {
    ProxyStreamFormFields fields;
    fields.stream = draft.stream;
    fields.headersText = WebSocketHeader::linesText(draft.stream.headers);
    if (draft.stream.maxEarlyData != 0) fields.earlyDataText = std::to_string(draft.stream.maxEarlyData);
    fields.reality = draft.reality;
    fields.flow = draft.vless.flow;
    fields.encryptionText = draft.vless.encryption.value_or("");
    return fields;
}

std::optional<std::int64_t> ProxyStreamFormFields::earlyData(const ProxyStreamFormFields& fields) {
    const std::string_view text = optiontext::trimmed(fields.earlyDataText, Blanks::spacesAndTabs);
    if (text.empty()) return 0;
    return optiontext::parseDecimal(text);
}

ProxyStreamOptions ProxyStreamFormFields::resolvedStream(const ProxyStreamFormFields& fields) {
    ProxyStreamOptions stream = fields.stream;
    stream.headers = WebSocketHeader::parseLines(fields.headersText).value_or(std::vector<WebSocketHeader>{});
    stream.maxEarlyData = earlyData(fields).value_or(0);
    using Transport = ProxyStreamOptions::Transport;
    if (stream.security.isReality() && stream.transport != Transport::grpc && stream.transport != Transport::xhttp) {
        stream.transport = Transport::tcp;
    }
    return stream;
}

std::pair<VLESSFlow, std::optional<std::string>> ProxyStreamFormFields::vlessOptions(const ProxyStreamFormFields& fields) {
    std::optional<std::string> encryption;
    const std::string_view trimmed = optiontext::trimmed(fields.encryptionText, Blanks::whitespaceAndNewlines);
    if (!trimmed.empty()) encryption = std::string(trimmed);
    const bool secured = fields.stream.security.isTLS() || fields.stream.security.isReality();
    const bool overTCP = resolvedStream(fields).transport == ProxyStreamOptions::Transport::tcp;
    const bool keepsFlow = (secured && overTCP) || !VLESSEncryptionConfig::isNone(fields.encryptionText);
    return {keepsFlow ? fields.flow : VLESSFlow::none, std::move(encryption)};
}

bool ProxyStreamFormFields::isWellFormed(const ProxyStreamFormFields& fields) {
    using Transport = ProxyStreamOptions::Transport;
    const Transport transport = resolvedStream(fields).transport;
    if (transport == Transport::tcp || transport == Transport::grpc) return true;
    if (!WebSocketHeader::parseLines(fields.headersText)) return false;
    return earlyData(fields).has_value();
}

ProxyStreamFormFields::Security ProxyStreamFormFields::securityChoice(const ProxyStreamFormFields& fields) {
    if (fields.stream.security.isTLS()) return Security::tls;
    if (fields.stream.security.isReality()) return Security::reality;
    return Security::none;
}

void ProxyStreamFormFields::setSecurityChoice(ProxyStreamFormFields& fields, Security security) {
    switch (security) {
    case Security::none: fields.stream.security = StreamSecurity::none(); return;
    case Security::tls: fields.stream.security = StreamSecurity::tls(); return;
    case Security::reality: {
        RealityOptions reality;
        reality.serverName = std::string(optiontext::trimmed(fields.reality.serverName, Blanks::whitespace));
        reality.publicKey = RealityOptions::parsePublicKey(fields.reality.publicKey).value_or(Bytes{});
        reality.shortID = RealityOptions::parseShortID(fields.reality.shortID).value_or(Bytes{});
        reality.postQuantum = fields.reality.postQuantum;
        fields.stream.security = StreamSecurity::reality(std::move(reality));
        return;
    }
    }
}

} // namespace muvelo
