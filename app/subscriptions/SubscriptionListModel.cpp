#include "app/subscriptions/SubscriptionListModel.h"

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/health/NetworkChangeMonitor.h"
#include "app/proxies/OutboundInterfaceChoices.h"
#include "app/proxies/editing/ProxyUsageQuery.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/shell/RelativeDateText.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/store/StoreKeyWatch.h"
#include "app/subscriptions/SubscriptionColumn.h"
#include "app/subscriptions/SubscriptionDraft.h"
#include "app/traffic/TrafficBytes.h"
#include "app/traffic/TrafficCalendar.h"
#include "platform/net/Interface.h"
#include "platform/store/Predicate.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <map>

namespace muvelo {

namespace {

QString listText(std::string_view key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

// Whether a group takes any of the subscription's nodes, as a member or through its sources.
bool usedByGroups(const OutboundDirectory& directory, const UUID& id, const std::vector<UUID>& memberIDs) {
    for (const auto& group : directory.groups) {
        if (std::find(group.sourceIDs.begin(), group.sourceIDs.end(), id) != group.sourceIDs.end()) return true;
        for (const auto& member : group.members) {
            const std::optional<UUID> entry = member.entryID();
            if (entry && std::find(memberIDs.begin(), memberIDs.end(), *entry) != memberIDs.end()) return true;
        }
    }
    return false;
}

} // namespace

std::set<std::string> SystemConnectedInterfaceNames::read() {
    return OutboundInterfaceChoices::connectedInterfaceNames(platform::net::interfaceAddresses());
}

std::string subscriptionLocaleName(AppLanguage::Case language) {
    switch (language) {
        case AppLanguage::english: return "en_US";
        case AppLanguage::simplifiedChinese: return "zh_Hans";
        case AppLanguage::system: break;
    }
    return QLocale().name().toStdString();
}

QString subscriptionStatusText(const SubscriptionProfile& profile, bool updating, bool unusedByGroups,
                               const std::optional<TrafficCounts>& month, Date now, AppLanguage::Case language) {
    QStringList parts;
    if (unusedByGroups) parts << listText("No policy group uses it", language);
    const std::optional<SubscriptionContent> content = profile.content();
    const std::optional<SubscriptionUpdateFailure> failure = profile.failure();
    if (content && content->usage) {
        if (auto used = SubscriptionTexts::used(*content->usage, language)) parts << *used;
        if (content->usage->expiresAt) parts << SubscriptionTexts::expiry(*content->usage->expiresAt, language);
    }
    if (month) {
        const std::uint64_t bytes = month->up + month->down;
        parts << listText("This computer this month: %1", language)
                     .arg(QString::fromStdString(formatTrafficBytes(bytes, subscriptionLocaleName(language))));
    }
    if (content) {
        parts << listText("Updated %1", language).arg(relativeDateText(content->fetchedAt, now, language));
    } else if (!failure) {
        parts << listText(updating ? "Updating\u2026" : "Not updated yet", language);
    }
    if (content) {
        const std::int64_t skipped = std::int64_t(content->skipped.size()) + content->skippedNotListed.value_or(0);
        if (skipped == 1) parts << listText("1 node skipped", language);
        else if (skipped > 1) parts << listText("%1 nodes skipped", language).arg(skipped);
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

SubscriptionListModel::SubscriptionListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                                             SubscriptionUpdates& updates, EditingEnvironment& environment,
                                             SubscriptionSecretStore& legacySecrets, platform::defaults::UserDefaults& defaults,
                                             QObject* parent)
    : SubscriptionListModel(std::move(store), outbounds, updates, environment, legacySecrets, defaults, Live{}, parent) {}

SubscriptionListModel::SubscriptionListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                                             SubscriptionUpdates& updates, EditingEnvironment& environment,
                                             SubscriptionSecretStore& legacySecrets, platform::defaults::UserDefaults& defaults,
                                             Live live, QObject* parent)
    : QObject(parent), store_(std::move(store)), outbounds_(outbounds), updates_(updates), environment_(environment),
      legacySecrets_(legacySecrets), columns_("subscriptions", subscriptionColumnSpecs(), defaults), live_(live) {
    if (live_.traffic) connect(live_.traffic, &TrafficThroughput::thisMonthChanged, this, &SubscriptionListModel::reload);
    if (live_.networkChanges) {
        connect(live_.networkChanges, &NetworkChangeMonitor::generationChanged, this, [this] {
            if (shown_) refreshInterfaces();
        });
    }
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &SubscriptionListModel::reload);
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { reload(); },
                                   MainActor::current().executor());
    updates_.addObserver(*this);
    reload();
}

SubscriptionListModel::~SubscriptionListModel() { updates_.removeObserver(*this); }

void SubscriptionListModel::updatingChanged() { reload(); }

std::optional<SubscriptionProfile> SubscriptionListModel::stored(const UUID& id) const {
    try {
        auto found = store_->mainContext().fetch(platform::store::FetchDescriptor(
            ConfigurationModel::subscriptionProfile, platform::store::Predicate::equal("id", id), {}, 1));
        if (found.empty() || found.front()->isDeleted()) return std::nullopt;
        return SubscriptionProfile(found.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SubscriptionListModel::reload() {
    const AppLanguage::Case language = AppLanguage::currentChoice();
    std::map<UUID, SubscriptionProfile> byID;
    try {
        for (auto& record : store_->mainContext().fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
            if (record->isDeleted()) continue;
            SubscriptionProfile profile(record);
            byID.emplace(profile.id(), profile);  // the first of an id wins
        }
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read subscriptions: ") + error.what());
    }
    const Date now = environment_.now();
    std::vector<SubscriptionRow> rows;
    for (const auto& listed : outbounds_.directory().subscriptions) {
        auto found = byID.find(listed.id);
        if (found == byID.end()) continue;
        const SubscriptionProfile& profile = found->second;
        const SubscriptionPool pool = profile.pool();
        std::vector<UUID> memberIDs;
        for (const auto& member : pool.members) memberIDs.push_back(member.id);
        SubscriptionRow row;
        row.id = listed.id;
        row.name = QString::fromStdString(profile.name());
        row.nodes = std::int64_t(pool.members.size());
        row.nodesText = row.nodes == 1 ? listText("1 node", language) : listText("%1 nodes", language).arg(row.nodes);
        row.updating = updates_.isUpdating(listed.id);
        const bool unused = !usedByGroups(outbounds_.directory(), listed.id, memberIDs);
        row.unusedByGroups = unused;
        const std::optional<TrafficCounts> month = live_.traffic ? live_.traffic->monthOf(listed.id) : std::nullopt;
        row.hasMonthTraffic = month.has_value();
        row.status = subscriptionStatusText(profile, row.updating, unused, month, now, language);
        if (auto interface = profile.outboundInterface()) {
            row.interface = QString::fromStdString(interface->displayName);
            row.interfaceDisconnected = interfaces_ && !interfaces_->contains(interface->name);
        }
        if (profile.secretsLocked()) {
            // Whatever the last update says, the link is there and only locked.
            row.secretsLocked = true;
            row.failureTitle = listText("Locked in the secret store", language);
            row.failureMessage = listText("The subscription's link and its nodes' passwords are kept under a key the secret store "
                                          "does not give now. Unlock the secret store, then try again.",
                                          language);
        } else if (auto failure = profile.failure()) {
            row.failureTitle = SubscriptionTexts::headline(failure->reason, language);
            row.failureMessage = SubscriptionTexts::message(*failure, language);
        }
        rows.push_back(std::move(row));
    }
    if (rows == rows_) return;
    rows_ = std::move(rows);
    emit rowsChanged();
}

void SubscriptionListModel::updateAll() {
    if (!canUpdateAll()) return;
    updates_.updateAll(store_->mainContext());
}

void SubscriptionListModel::update(const UUID& id) {
    if (updates_.isUpdating(id)) return;
    updates_.updateAfter(std::nullopt, id, store_->mainContext());
}

void SubscriptionListModel::tryKeyAgain() {
    StoreKeyWatch::askAgain(*store_);
    reload();
}

void SubscriptionListModel::setConnectedInterfaces(std::set<std::string> names) {
    interfaces_ = std::move(names);
    reload();
}

void SubscriptionListModel::refreshInterfaces() {
    setConnectedInterfaces(live_.interfaces ? live_.interfaces->read() : systemInterfaces_.read());
}

void SubscriptionListModel::setShown(bool shown) {
    shown_ = shown;
    if (!shown) return;
    refreshInterfaces();
    if (live_.traffic) live_.traffic->refresh(environment_.now(), TrafficCalendar::current());
}

void SubscriptionListModel::setReordering(bool on) {
    if (on == reordering_ || (on && !canReorder())) return;
    reordering_ = on;
    emit reorderingChanged();
}

void SubscriptionListModel::moveRows(const std::vector<std::size_t>& offsets, std::size_t destination) {
    if (!reordering_) return;
    std::vector<UUID> ids;
    for (const auto& row : rows_) ids.push_back(row.id);
    std::vector<bool> moving(ids.size(), false);
    for (std::size_t offset : offsets) {
        if (offset < ids.size()) moving[offset] = true;
    }
    std::vector<UUID> moved, order;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (moving[i]) moved.push_back(ids[i]);
        else {
            if (i < destination) ++insertAt;
            order.push_back(ids[i]);
        }
    }
    order.insert(order.begin() + std::ptrdiff_t(insertAt), moved.begin(), moved.end());
    std::vector<OutboundDirectorySource::Position> positions;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (auto profile = stored(order[i])) positions.push_back({profile->record().shared_from_this(), std::int64_t(i)});
    }
    const std::optional<std::string> failure = outbounds_.saveOrder(store_->mainContext(), "subscription", positions);
    reload();
    if (failure) {
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The new order of the subscriptions was not saved: %1")
                            .arg(QString::fromStdString(*failure)));
    }
}

std::optional<QString> SubscriptionListModel::deleteConfirmationMessage(const UUID& id) const {
    auto profile = stored(id);
    if (!profile) return std::nullopt;
    return listText("Are you sure you want to delete \"%1\"? This action cannot be undone.", AppLanguage::currentChoice())
        .arg(QString::fromStdString(profile->name()));
}

SubscriptionListModel::DeleteOutcome SubscriptionListModel::deleteSubscription(const UUID& id) {
    auto profile = stored(id);
    if (!profile) return {DeleteOutcome::Kind::ignored, {}};
    const std::string name = profile->name();
    platform::store::ModelContext& context = store_->mainContext();
    try {
        const ProxyUsage usage = outboundUsage(id, context, std::nullopt);
        if (usage.isInUse()) return {DeleteOutcome::Kind::refused, usage.message(AppLanguage::currentChoice())};
        if (context.hasChanges()) {
            try {
                context.save();
            } catch (const std::exception&) {
                // Unrelated pending changes do not hold the delete up.
            }
        }
        context.remove(profile->record().shared_from_this());
        try {
            context.save();
        } catch (const std::exception& error) {
            context.rollback();
            throw EditingSaveFailure(error.what());
        }
        // Whatever the flag says now: a move or an update that cleared it may have left the item, and
        // the link and node passwords must not outlive the subscription. A missing item is no error.
        try {
            legacySecrets_.remove(id);
        } catch (const std::exception&) {
            // The record is gone; a left-over item is read by nothing.
        }
        environment_.recordActivity(ActivityLogCategory::proxy, "Subscription \"" + name + "\" Deleted", std::nullopt);
        (void)environment_.startPush(ExtensionPush::routing(), context);
        return {DeleteOutcome::Kind::deleted, {}};
    } catch (const std::exception& error) {
        AppLog::data().error("Failed to delete subscription " + name + ": " + error.what());
        return {DeleteOutcome::Kind::failed, QString::fromUtf8(error.what())};
    }
}

} // namespace muvelo
