#pragma once

// The routing of the live tests that send one curl through one proxy: a rule for that curl (by its
// canonical path) to the proxy, and everything else blocked.

#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/AppRuleDTO.h"

#include <string>

namespace muvelo::testsupport {

inline AppRuleDTO curlRuleTo(const std::string& curl, const UUID& proxyID) {
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = curl;
    rule.appName = "curl";
    rule.appType = AppType::cli;
    rule.appPath = curl;
    rule.target = OutboundReference::entry(proxyID);
    return rule;
}

inline RoutingConfiguration curlOnlyRouting(const ProxyProfileDTO& proxy, const AppRuleDTO& rule) {
    RoutingConfiguration routing;
    routing.proxies.wrappedValue = {proxy};
    routing.rules = {rule};
    routing.defaultTarget = OutboundReference::block();
    return routing;
}

} // namespace muvelo::testsupport
