#pragma once

// List entries written as YAML flow mappings, read by the app's own YAML reader as a body would be.

#include "app/subscriptions/SubscriptionYAML.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {

inline SubscriptionYAMLValue listEntry(const std::string& flow) {
    auto items = SubscriptionYAML::items("proxies:\n  - " + flow + "\n");
    if (!items || items->size() != 1 || !std::holds_alternative<SubscriptionYAMLValue>(items->front())) {
        ADD_FAILURE() << "unreadable fixture: " << flow;
        return {};
    }
    return std::get<SubscriptionYAMLValue>(items->front());
}

} // namespace muvelo
