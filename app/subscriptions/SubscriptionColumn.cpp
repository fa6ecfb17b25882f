#include "app/subscriptions/SubscriptionColumn.h"

#include <array>
#include <utility>

namespace muvelo {

namespace {

constexpr std::array<std::pair<SubscriptionColumn, std::string_view>, 5> subscriptionColumnNames{{
    {SubscriptionColumn::name, "name"},
    {SubscriptionColumn::nodes, "nodes"},
    {SubscriptionColumn::status, "status"},
    {SubscriptionColumn::interface, "interface"},
    {SubscriptionColumn::actions, "actions"},
}};

} // namespace

std::string_view rawValue(SubscriptionColumn column) noexcept {
    for (const auto& [value, text] : subscriptionColumnNames) {
        if (value == column) return text;
    }
    return {};
}

std::optional<SubscriptionColumn> subscriptionColumnFromRawValue(std::string_view text) noexcept {
    for (const auto& [value, raw] : subscriptionColumnNames) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

const std::vector<ListColumnSpec>& subscriptionColumnSpecs() {
    using A = ListColumnAlignment;
    using C = SubscriptionColumn;
    static const std::vector<ListColumnSpec> specs{
        ListColumnSpec::of(C::name, "Name", 140, 100, 420, true, 1, A::leading),
        ListColumnSpec::of(C::nodes, "Nodes", 84, 64, 420, false, 1, A::center),
        ListColumnSpec::of(C::status, "Status", 280, 160, 420, true, 1, A::leading),
        ListColumnSpec::of(C::interface, "Network Interface", 100, 70, 420, false, 1, A::center),
        ListColumnSpec::of(C::actions, "Actions", 100, 100, 100, true, 1, A::center),
    };
    return specs;
}

} // namespace muvelo
