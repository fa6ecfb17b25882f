/*
 * Keeps the dashboard's counts, configuration list and default outbound in step with the store.
 * start() subscribes to saves of the configuration entities, and each notice runs refresh(), which
 * reads everything anew into locals. Only when all reads have succeeded does it hand the values to
 * publish(), which stores a changed one and emits its signal. A failed read is logged and leaves
 * the earlier values standing without a signal.
 */
#include "app/dashboard/DashboardSummary.h"

#include "app/entities/AppConfiguration.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/store/Predicate.h"
#include "shared/filters/FilterLanguage.h"

#include <algorithm>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Predicate;

namespace {

// Gives nothing when the property holds no string, which keeps an unset value apart from an empty
// text.
std::optional<std::string> storedText(const ModelObject& object, const char* property) {
    if (const auto* text = std::get_if<std::string>(&object.value(property))) return *text;
    return std::nullopt;
}

// Without a configuration the whole store is counted. `all` includes the rules that have a parent
// and `parents` leaves them out: two top-level rules with three children between them give 5 and
// 2.
DashboardSummary::RuleCount countRules(ModelContext& context, std::optional<UUID> configuration) {
    DashboardSummary::RuleCount count;
    if (!configuration) {
        count.all = context.fetchCount(FetchDescriptor(ConfigurationModel::appRule));
        count.parents = context.fetchCount(FetchDescriptor(ConfigurationModel::appRule, Predicate::isNil("parentRuleID")));
        return count;
    }
    count.all = context.fetchCount(FetchDescriptor(ConfigurationModel::appRule, Predicate::equal("configurationID", *configuration)));
    count.parents = context.fetchCount(FetchDescriptor(
        ConfigurationModel::appRule, Predicate::equal("configurationID", *configuration) && Predicate::isNil("parentRuleID")));
    return count;
}

// Uses the filter compilers themselves as the test, so a rule counts as broken exactly when they
// throw a standard exception. The compiled results are thrown away, and an absent text is passed
// on as absent, not as an empty one.
bool compiles(const std::optional<std::string>& hosts, const std::optional<std::string>& ports) {
    try {
        (void)compileTargetHostFilter(hosts ? std::optional<std::string_view>(*hosts) : std::nullopt);
        (void)compileTargetPortFilter(ports ? std::optional<std::string_view>(*ports) : std::nullopt);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t countMisconfigured(ModelContext& context, const UUID& configuration) {
    // The query leaves out disabled rules and those with neither hosts nor ports, so only rules
    // with a filter text to check are loaded.
    const auto rules = context.fetch(FetchDescriptor(
        ConfigurationModel::appRule, Predicate::equal("configurationID", configuration) && Predicate::equal("isEnabled", true) &&
                                         (Predicate::notNil("targetHosts") || Predicate::notNil("targetPorts"))));
    std::int64_t count = 0;
    for (const auto& rule : rules) {
        // Hosts and ports are tested together, so a rule with both of them broken adds 1, not 2.
        if (!compiles(storedText(*rule, "targetHosts"), storedText(*rule, "targetPorts"))) ++count;
    }
    return count;
}

std::optional<std::string> nameOf(ModelContext& context, const char* entity, const UUID& id) {
    auto found = context.fetch(FetchDescriptor(entity, Predicate::equal("id", id), {}, 1));
    if (found.empty()) return std::nullopt;
    // A row without a name gives an empty text and not nullopt: resolveDefault() takes nullopt to
    // mean that the id is not in this entity and goes on to search the next.
    return storedText(*found.front(), "name").value_or(std::string());
}

DashboardSummary::DefaultOutbound resolveDefault(ModelContext& context, const OutboundReference& target) {
    if (target.isDirect()) return {ProxyMode::direct, std::nullopt, false};
    if (target.isBlock()) return {ProxyMode::block, std::nullopt, false};
    // The reference is dereferenced without a test and relies on direct and block having been
    // returned above; a further kind of target without an entry would have to be handled before
    // this line.
    const UUID id = *target.entryID();
    // The id does not say which entity it belongs to, so they are tried in turn, and the last
    // field is true only for a group. An id found in none of the three still gives proxy mode, but
    // with no name.
    if (auto group = nameOf(context, ConfigurationModel::proxyGroupProfile, id)) return {ProxyMode::proxy, group, true};
    if (auto proxy = nameOf(context, ConfigurationModel::proxyServerProfile, id)) return {ProxyMode::proxy, proxy, false};
    if (auto entry = nameOf(context, ConfigurationModel::directEntryProfile, id)) return {ProxyMode::proxy, entry, false};
    return {ProxyMode::proxy, std::nullopt, false};
}

template <class T, class Signal>
void publish(DashboardSummary* summary, T& field, T value, Signal signal) {
    // An unchanged value emits nothing, so a save that does not touch what the dashboard shows
    // causes no signal.
    if (field == value) return;
    // The field is set before the signal, so a slot that reads it back gets the new value.
    field = std::move(value);
    emit (summary->*signal)();
}

} // namespace

DashboardSummary::DashboardSummary(QObject* parent) : QObject(parent) {}

DashboardSummary::~DashboardSummary() = default;

void DashboardSummary::start(std::shared_ptr<platform::store::ModelContainer> container) {
    container_ = std::move(container);
    // Drops the earlier subscription first, so calling start() again with another container
    // replaces it.
    saves_ = {};
    EntityNames names;
    for (const char* name : ConfigurationModel::all()) names.insert(name);
    // Subscribing comes before the first refresh, so that a save between the two is not missed.
    // The handler holds a bare `this` and is given the main actor's executor to run on.
    saves_ = storeDidSavePublisher(std::move(names), [this] { refresh(); }, MainActor::current().executor());
    refresh();
}

std::optional<DashboardSummary::Configuration> DashboardSummary::activeConfiguration() const {
    // Should several rows be marked active, the first in list order wins, the same choice
    // refresh() makes for the active counts.
    for (const Configuration& row : configurations_) {
        if (row.isActive) return row;
    }
    return std::nullopt;
}

void DashboardSummary::refresh() {
    // Before start() has given a container there is nothing to read, and the fields keep their
    // initial values.
    if (!container_) return;
    std::vector<Configuration> configurations;
    std::int64_t proxies = 0, groups = 0, subscriptions = 0, misconfigured = 0;
    RuleCount rules, activeRules;
    std::optional<DefaultOutbound> activeDefault;
    try {
        ModelContext& context = container_->mainContext();
        std::vector<AppConfiguration> stored = AppConfiguration::fetchAll(context);
        std::vector<std::pair<std::pair<std::int64_t, std::string>, Configuration>> ordered;
        for (const AppConfiguration& configuration : stored) {
            Configuration row{configuration.id(),         configuration.name(),          configuration.icon(),
                              configuration.isActive(),   configuration.defaultTarget(), configuration.triggerSSIDList(),
                              configuration.switchesOnOtherWiFi()};
            // The id's text breaks ties, so rows with equal sort orders keep the same order from
            // one refresh to the next. Orders 1, 0, 1 with ids A, C, B give C, A, B. Without it
            // the list could seem changed and emit for nothing.
            ordered.push_back({{configuration.sortOrder(), configuration.id().uuidString()}, std::move(row)});
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& entry : ordered) configurations.push_back(std::move(entry.second));
        // Direct entries count as proxies here: three servers and one direct entry give 4.
        proxies = context.fetchCount(FetchDescriptor(ConfigurationModel::proxyServerProfile)) +
                  context.fetchCount(FetchDescriptor(ConfigurationModel::directEntryProfile));
        groups = context.fetchCount(FetchDescriptor(ConfigurationModel::proxyGroupProfile));
        subscriptions = context.fetchCount(FetchDescriptor(ConfigurationModel::subscriptionProfile));
        rules = countRules(context, std::nullopt);
        const auto active = std::find_if(configurations.begin(), configurations.end(), [](const Configuration& c) { return c.isActive; });
        if (active != configurations.end()) {
            activeRules = countRules(context, active->id);
            misconfigured = countMisconfigured(context, active->id);
            activeDefault = resolveDefault(context, active->defaultTarget);
        } else {
            // With no active configuration the active counts are those of the whole store, while
            // the misconfigured count stays 0 and the default outbound stays empty.
            activeRules = rules;
        }
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Dashboard summary refresh failed: ") + error.what());
        // Leaves before anything is published, so the dashboard never shows a mix of new values
        // and ones that could not be read.
        return;
    }
    // The fields change one after another. A slot on configurationsChanged that reads the active
    // rules still gets the earlier counts and has to follow activeRulesChanged for the new ones.
    // The list is moved from here, so `active`, which points into it, must not be used past this
    // line.
    publish(this, configurations_, std::move(configurations), &DashboardSummary::configurationsChanged);
    publish(this, proxyCount_, proxies, &DashboardSummary::proxyCountChanged);
    publish(this, groupCount_, groups, &DashboardSummary::groupCountChanged);
    publish(this, subscriptionCount_, subscriptions, &DashboardSummary::subscriptionCountChanged);
    publish(this, rules_, rules, &DashboardSummary::rulesChanged);
    publish(this, activeRules_, activeRules, &DashboardSummary::activeRulesChanged);
    publish(this, misconfiguredRules_, misconfigured, &DashboardSummary::misconfiguredRulesChanged);
    publish(this, activeDefault_, activeDefault, &DashboardSummary::activeDefaultChanged);
}

} // namespace muvelo
