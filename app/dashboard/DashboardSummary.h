#pragma once

// The configuration store condensed into what the dashboard shows at a glance: the configurations with
// their Wi-Fi settings, the counts of proxies (direct entries included), groups, subscriptions and rules,
// the active configuration's rules whose host or port filter does not compile, and where its default
// sends traffic. It only reads the store, and reads it again after every save that touches one of the
// configuration models. Main actor only.

#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ModelContainer.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class DashboardSummary : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        UUID id;
        std::string name;
        std::string icon;
        bool isActive = false;
        OutboundReference defaultTarget = OutboundReference::direct();
        std::vector<std::string> triggerSSIDs;
        bool switchesOnOtherWiFi = false;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    struct RuleCount {
        std::int64_t all = 0;
        // Top-level rules only.
        std::int64_t parents = 0;
        friend bool operator==(const RuleCount&, const RuleCount&) = default;
    };
    struct DefaultOutbound {
        ProxyMode mode = ProxyMode::direct;
        // Of the named group, proxy or direct entry; none for direct and block and when it is gone.
        std::optional<std::string> name;
        bool isGroup = false;
        friend bool operator==(const DefaultOutbound&, const DefaultOutbound&) = default;
    };

    explicit DashboardSummary(QObject* parent = nullptr);
    ~DashboardSummary() override;

    // Follows `container` from now on (replacing an earlier one) and reads it at once.
    void start(std::shared_ptr<platform::store::ModelContainer> container);
    // Reads the store again; publishes only what changed. A failed read changes nothing and is logged.
    void refresh();

    const std::vector<Configuration>& configurations() const noexcept { return configurations_; }
    std::int64_t proxyCount() const noexcept { return proxyCount_; }
    std::int64_t groupCount() const noexcept { return groupCount_; }
    std::int64_t subscriptionCount() const noexcept { return subscriptionCount_; }
    const RuleCount& rules() const noexcept { return rules_; }
    const RuleCount& activeRules() const noexcept { return activeRules_; }
    std::int64_t misconfiguredRules() const noexcept { return misconfiguredRules_; }
    const std::optional<DefaultOutbound>& activeDefault() const noexcept { return activeDefault_; }
    // The first active configuration in configuration order.
    std::optional<Configuration> activeConfiguration() const;

signals:
    void configurationsChanged();
    void proxyCountChanged();
    void groupCountChanged();
    void subscriptionCountChanged();
    void rulesChanged();
    void activeRulesChanged();
    void misconfiguredRulesChanged();
    void activeDefaultChanged();

private:
    std::shared_ptr<platform::store::ModelContainer> container_;
    platform::runtime::NotificationCenter::Observation saves_;
    std::vector<Configuration> configurations_;
    std::int64_t proxyCount_ = 0;
    std::int64_t groupCount_ = 0;
    std::int64_t subscriptionCount_ = 0;
    RuleCount rules_;
    RuleCount activeRules_;
    std::int64_t misconfiguredRules_ = 0;
    std::optional<DefaultOutbound> activeDefault_;
};

} // namespace muvelo
