#pragma once

// Words the rule store prints about outbounds and routes.

#include "extension/decision/FlowDecision.h"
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

inline std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

} // namespace muvelo::rulestore
