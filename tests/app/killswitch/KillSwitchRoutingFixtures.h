/*
 * Builds routings whose ids come from small fixed numbers, so a test can build the same routing
 * twice and compare the two, or change one argument and know that nothing else differs. Each rule
 * targets the single proxy by its id.
 */
#pragma once

// Routings for the kill switch's tests: one proxy with a password, and rules with or without the
// kill switch.

#include "shared/ipc/RoutingConfiguration.h"

#include <string>

namespace muvelo::testsupport {

inline UUID fixedID(int n) {
    // The 37 bytes hold 36 characters and the closing null. The number is printed as decimal
    // digits: 101 ends the id with 000000000101. It must not be negative, as a minus sign is no
    // hexadecimal digit.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

inline AppRuleDTO killSwitchRule(int n, bool killSwitch = true, std::optional<UUID> parent = std::nullopt) {
    AppRuleDTO rule;
    rule.id = fixedID(100 + n);
    rule.bundleID = "org.example.app" + std::to_string(n);
    rule.appName = "App " + std::to_string(n);
    rule.target = OutboundReference::entry(fixedID(1));
    rule.killSwitch = killSwitch;
    rule.parentRuleID = parent;
    return rule;
}

inline RoutingConfiguration routingWith(std::string password, int killSwitchApps = 1, int plainApps = 0) {
    RoutingConfiguration routing;
    ProxyProfileDTO proxy;
    proxy.id = fixedID(1);
    proxy.name = "Office";
    proxy.host = "proxy.example.net";
    proxy.port = 1080;
    proxy.username = "ada";
    proxy.password = std::move(password);
    proxy.isEnabled = true;
    routing.proxies.wrappedValue.push_back(proxy);
    for (int i = 0; i < killSwitchApps; ++i) routing.rules.push_back(killSwitchRule(i));
    // Plain apps are numbered from 50, which keeps their ids and bundle IDs apart from those of up
    // to 50 kill switch apps.
    for (int i = 0; i < plainApps; ++i) routing.rules.push_back(killSwitchRule(50 + i, false));
    routing.defaultTarget = OutboundReference::direct();
    routing.configurationID = fixedID(2);
    return routing;
}

} // namespace muvelo::testsupport
