#pragma once

// Words the rule store prints about outbounds and routes.

#include "extension/decision/FlowDecision.h"
#include "shared/logging/PubLog.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"

#include <string>
#include <string_view>

namespace muvelo::rulestore {

// "proxy" for an entry, "direct", "block".
inline std::string_view modeWord(const OutboundReference& target) {
    if (target.isEntry()) return "proxy";
    return target.isDirect() ? "direct" : "block";
}

inline ProxyMode modeOf(const OutboundReference& target) {
    if (target.isEntry()) return ProxyMode::proxy;
    return target.isDirect() ? ProxyMode::direct : ProxyMode::block;
}

// The UUID text of an entry, else "none".
inline std::string proxyIDText(const OutboundReference& target) {
    auto id = target.entryID();
    return id ? id->uuidString() : "none";
}

inline std::string_view kindWord(ProxyGroupKind kind) {
    switch (kind) {
    case ProxyGroupKind::select: return "select";
    case ProxyGroupKind::urlTest: return "url-test";
    case ProxyGroupKind::fallback: return "fallback";
    case ProxyGroupKind::loadBalance: return "load-balance";
    }
    return "select";
}

inline std::string quotedName(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The app's label as the flow lines begin: "[label]".
inline std::string labelText(std::string_view label) { return "[" + std::string(label) + "]"; }

// The debug line of a flow that the default rule routes.
inline void logDefaultRoute(const PubLog& log, std::string_view label, const FlowRoute& route) {
    if (const auto* proxy = route.proxyProfile()) {
        log.debugDeferred([&] { return labelText(label) + " \u2192 Proxy via " + proxy->name + " (default rule)"; });
    } else if (const auto* entry = route.directEntryRecord()) {
        log.debugDeferred([&] {
            return labelText(label) + " \u2192 Direct via " + entry->outboundInterface.name + " (" + entry->name +
                   ", default rule)";
        });
    } else if (route.isBlock()) {
        log.debugBlockDefaultRule(label);
    }
}

} // namespace muvelo::rulestore
