/*
 * Links the traffic collector to the extension and finds the names for the ids that appear in its
 * figures. The figures come through the extension manager's IPC client, the names from the
 * configuration store and the outbound directory. LiveTraffic owns one Subjects value that its
 * surroundings read by reference, so a store set during the launch is used from the next lookup
 * on. Before that, a lookup returns no subjects.
 */
#include "app/launch/LiveTrafficCollector.h"

#include "app/activity/ActivityLogger.h"
#include "app/entities/OutboundDirectory.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/store/ConfigurationSchema.h"
#include "app/traffic/TrafficSubjects.h"
#include "platform/runtime/Task.h"
#include "platform/store/ModelContext.h"
#include "platform/store/Predicate.h"

namespace muvelo {

namespace {

using platform::store::FetchDescriptor;
using platform::store::Predicate;

// Splits the range in halves, so the "or" conditions form a balanced tree: 200 ids nest 8 levels
// deep, where a plain chain would nest 199. With five ids, the range 0 to 5 becomes 0 to 2 and 2
// to 5. The range must hold at least one id, since an empty one would never reach the case that
// ends the recursion.
Predicate idIn(const std::vector<UUID>& ids, std::size_t begin, std::size_t end) {
    if (end - begin == 1) return Predicate::equal("id", ids[begin]);
    std::size_t middle = begin + (end - begin) / 2;
    return idIn(ids, begin, middle) || idIn(ids, middle, end);
}

// The configuration records of `entity` whose id is among `ids`; none when the fetch fails.
std::vector<std::shared_ptr<platform::store::ModelObject>> recordsWithIDs(const std::shared_ptr<ModelContainer>& store,
                                                                          const char* entity, const std::set<UUID>& ids) {
    std::vector<std::shared_ptr<platform::store::ModelObject>> found;
    if (!store || ids.empty()) return found;
    std::vector<UUID> list(ids.begin(), ids.end());
    try {
        // Asks in groups of 200 to bound the size of one predicate: 450 ids give the ranges 0 to
        // 200, 200 to 400 and 400 to 450. The loop condition keeps each range non-empty, as idIn
        // requires.
        for (std::size_t begin = 0; begin < list.size(); begin += 200) {
            auto chunk = store->mainContext().fetch(FetchDescriptor(entity, idIn(list, begin, std::min(list.size(), begin + 200))));
            found.insert(found.end(), chunk.begin(), chunk.end());
        }
    } catch (const std::exception&) {
        // Groups already fetched are dropped too, so the caller gets either the result of the
        // whole lookup or nothing.
        found.clear();
    }
    return found;
}

std::optional<std::string> textOf(const platform::store::ModelObject& record, const char* property) {
    // A property that holds no value or another type gives an empty result, and each caller picks
    // its own fallback.
    if (const auto* text = std::get_if<std::string>(&record.value(property))) return *text;
    return std::nullopt;
}

std::optional<TrafficSubject::Kind> subjectKind(const ProxyEntryKind& kind) {
    // The switch has no default, so a compiler can warn when a kind is added and not handled. An
    // unrecognized kind leaves the switch and has no subject kind.
    switch (kind.kind) {
    case ProxyEntryKind::proxy:
        return TrafficSubject::Kind::proxy;
    case ProxyEntryKind::direct:
        return TrafficSubject::Kind::directEntry;
    case ProxyEntryKind::group:
        return TrafficSubject::Kind::group;
    case ProxyEntryKind::subscription:
        return TrafficSubject::Kind::subscription;
    case ProxyEntryKind::unrecognized:
        break;
    }
    return std::nullopt;
}

// The configuration store's rules and configurations and the directory's outbounds.
class LiveSubjectSources final : public TrafficSubjectSources {
public:
    explicit LiveSubjectSources(const LiveTraffic::Subjects& named) : named_(named) {}
    std::vector<TrafficSubject> rules(const std::set<UUID>& ids) const override;
    std::vector<TrafficSubject> configurations(const std::set<UUID>& ids) const override;
    Directory directory() const override;

private:
    // Refers to the Subjects inside LiveTraffic. An object of this class is built for a single
    // lookup and dropped after it.
    const LiveTraffic::Subjects& named_;
};

std::vector<TrafficSubject> LiveSubjectSources::rules(const std::set<UUID>& ids) const {
    std::vector<TrafficSubject> subjects;
    for (const auto& record : recordsWithIDs(named_.store, ConfigurationModel::appRule, ids)) {
        std::optional<UUID> parent;
        // A rule without a parent id keeps an empty parent.
        if (const auto* id = std::get_if<UUID>(&record->value("parentRuleID"))) parent = *id;
        subjects.push_back({record->id(), TrafficSubject::Kind::rule,
                            trafficRuleSubjectName(textOf(*record, "customName"), textOf(*record, "appName").value_or("")),
                            parent});
    }
    return subjects;
}

std::vector<TrafficSubject> LiveSubjectSources::configurations(const std::set<UUID>& ids) const {
    std::vector<TrafficSubject> subjects;
    for (const auto& record : recordsWithIDs(named_.store, ConfigurationModel::appConfiguration, ids)) {
        // A configuration without a name is still listed, with an empty one, so its id stays
        // known.
        subjects.push_back(
            {record->id(), TrafficSubject::Kind::configuration, textOf(*record, "name").value_or(""), std::nullopt});
    }
    return subjects;
}

TrafficSubjectSources::Directory LiveSubjectSources::directory() const {
    Directory out;
    // Without a directory the four lists stay empty, and rules and configurations can still be
    // named.
    if (!named_.directory) return out;
    const OutboundDirectory& directory = named_.directory->directory();
    auto entries = [](const std::vector<OutboundDirectory::Entry>& list) {
        std::vector<Entry> made;
        // An entry of an unrecognized kind is kept with its id and name and has an empty kind.
        for (const auto& entry : list) made.push_back({entry.id, entry.name, subjectKind(entry.kind)});
        return made;
    };
    out.groups = entries(directory.groups);
    out.proxies = entries(directory.proxies);
    out.subscriptions = entries(directory.subscriptions);
    // The id is taken from the node and not from the map's key. The subscription id goes along, so
    // a node can be related to the subscription it came from.
    for (const auto& [id, node] : directory.nodes) out.nodes.push_back({node.id, node.name, node.subscriptionID});
    return out;
}

} // namespace

// Any state other than running, including those on the way to it, counts as not running.
bool LiveTraffic::Extension::isRunning() const { return manager_.state() == ExtensionState::running; }

std::optional<int64_t> LiveTraffic::Extension::trafficVersion() const {
    const auto& stats = manager_.ipc().stats();
    // Uses the stats the client holds at the moment, without sending a request. With none there,
    // the version is unknown and not zero.
    if (!stats) return std::nullopt;
    return stats->trafficVersion;
}

asio::awaitable<TrafficCollection> LiveTraffic::Extension::fetch(std::optional<TrafficCursor> cursor, bool beforeStop) {
    return manager_.ipc().getTraffic(cursor, beforeStop);
}

asio::awaitable<TrafficLive> LiveTraffic::Extension::live() { return manager_.ipc().getTrafficLive(); }

std::vector<TrafficSubject> LiveTraffic::Surroundings::subjects(const std::set<UUID>& ids) {
    // The store decides alone: while it is missing, the directory is not asked either.
    if (!named_.store) return {};
    return trafficSubjects(ids, LiveSubjectSources(named_));
}

Date LiveTraffic::Surroundings::now() { return Date::now(); }

TrafficCalendar LiveTraffic::Surroundings::calendar() { return TrafficCalendar::current(); }

void LiveTraffic::Surroundings::recordActivity(const std::string& title, const std::string& details, Date at) {
    activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, title, details, at);
}

// Members are initialized in the order the class declares them, whatever the order of this list.
// The subjects, rules, extension and surroundings are declared before the collector, so they exist
// when it is built and are destroyed after it.
LiveTraffic::LiveTraffic(ExtensionManager& manager, ActivityLogger& activity, MainActor actor, asio::any_io_executor background)
    : rules_(PublicSuffixRules::load(PublicSuffixRules::systemListPath)),
      extension_(manager),
      surroundings_(activity, subjects_),
      collector_(extension_, surroundings_, std::move(actor), rules_, std::move(background)) {}

void LiveTraffic::setSubjectsStore(std::shared_ptr<ModelContainer> configuration, OutboundDirectorySource& outbounds) {
    subjects_.store = std::move(configuration);
    // Kept as a plain pointer, so the outbound source has to outlive this object or be replaced by
    // another call.
    subjects_.directory = &outbounds;
}

} // namespace muvelo
