#include "app/proxies/ProxyListModel.h"

#include "app/proxies/OutboundInterfaceChoices.h"
#include "app/proxies/ProxyColumn.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/store/StoreKeyWatch.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Task.h"

#include <algorithm>
#include <map>

namespace muvelo {

ProxyListModel::ProxyListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, ProxyDeletion& deletion,
                               ProxyLatencyTester& latency, ProxyHealthMonitor& health, platform::defaults::UserDefaults& defaults,
                               const NetworkChangeMonitor* networkChanges, QObject* parent)
    : QObject(parent), store_(std::move(store)), outbounds_(outbounds), deletion_(deletion), latency_(latency), health_(health),
      columns_("proxies", proxyColumnSpecs(), defaults) {
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &ProxyListModel::reload);
    connect(&latency_, &ProxyLatencyTester::changed, this, &ProxyListModel::latencyChanged);
    connect(&health_, &ProxyHealthMonitor::healthChanged, this, &ProxyListModel::entriesChanged);
    if (networkChanges) {
        connect(networkChanges, &NetworkChangeMonitor::generationChanged, this, [this] {
            if (shown_) refreshInterfaces();
        });
    }
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { reload(); },
                                   MainActor::current().executor());
    reload();
}

void ProxyListModel::reload() {
    // The records the directory was read from: the page lists them without reading them again.
    hasRecords_ = outbounds_.hasProxyRecords();
    std::vector<ProxyPageEntry> entries;
    entries.reserve(outbounds_.directory().proxies.size());
    for (const auto& listed : outbounds_.directory().proxies) {
        if (auto server = outbounds_.serverRecord(listed.id)) entries.push_back(ProxyPageEntry::server(ProxyServerProfile(server)));
        else if (auto direct = outbounds_.directRecord(listed.id)) entries.push_back(ProxyPageEntry::direct(DirectEntryProfile(direct)));
    }
    entries_ = std::move(entries);
    if (reordering_ && !canReorder()) {
        reordering_ = false;
        emit reorderingChanged();
    }
    refilter();
}

void ProxyListModel::refilter() {
    const QByteArray search = search_.toUtf8();
    filtered_ = filterProxyPageEntries(entries_, std::string_view(search.constData(), std::size_t(search.size())));
    emit entriesChanged();
}

void ProxyListModel::setSearchText(const QString& text) {
    if (text == search_) return;
    search_ = text;
    refilter();
}

bool ProxyListModel::canReorder() const { return entries_.size() >= 2 && search_.trimmed().isEmpty(); }

void ProxyListModel::setReordering(bool on) {
    if (on && !canReorder()) on = false;
    if (on == reordering_) return;
    reordering_ = on;
    emit reorderingChanged();
}

void ProxyListModel::moveEntries(const std::vector<std::size_t>& offsets, std::size_t destination) {
    const std::vector<ProxyPageEntry> moved = reorderedPositions(entries_, offsets, destination);
    std::vector<OutboundDirectorySource::Position> positions;
    positions.reserve(moved.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
        if (moved[i].isDetached()) continue;
        positions.push_back({moved[i].object(), static_cast<std::int64_t>(i)});
    }
    if (const std::optional<std::string> failure = outbounds_.saveOrder(store_->mainContext(), "proxy", positions)) {
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The new order of the proxies was not saved: %1").arg(QString::fromStdString(*failure)));
        emit entriesChanged();
    }
}

void ProxyListModel::setShown(bool shown) {
    shown_ = shown;
    if (shown_) refreshInterfaces();
}

void ProxyListModel::refreshInterfaces() {
    interfaces_ = OutboundInterfaceChoices::connectedInterfaceNames();
    emit interfacesChanged();
}

std::optional<QString> ProxyListModel::deleteConfirmationMessage(const ProxyPageEntry& entry) const {
    if (entry.isDetached()) return std::nullopt;
    return AppLanguage::localizedForCurrentChoice("Are you sure you want to delete \"%1\"? This action cannot be undone.")
        .arg(QString::fromStdString(entry.name()));
}

ProxyListModel::DeleteOutcome ProxyListModel::deleteEntry(const ProxyPageEntry& entry) {
    if (entry.isDetached()) return {DeleteOutcome::Kind::ignored, {}};
    const std::string name = entry.name();
    try {
        deletion_.remove(entry, store_->mainContext());
        return {DeleteOutcome::Kind::deleted, {}};
    } catch (const ProxyEditingService::Failure& failure) {
        if (failure.failureCase() == ProxyEditingService::Failure::Case::inUse && failure.usage()) {
            return {DeleteOutcome::Kind::refused, failure.usage()->message(AppLanguage::currentChoice())};
        }
        AppLog::data().error("Failed to delete proxy " + name + ": " + failure.what());
        return {DeleteOutcome::Kind::failed, QString::fromUtf8(failure.what())};
    } catch (const std::exception& error) {
        // The user asked for this delete: say that it did not happen, and why.
        AppLog::data().error("Failed to delete proxy " + name + ": " + error.what());
        return {DeleteOutcome::Kind::failed, QString::fromUtf8(error.what())};
    }
}

std::optional<LatencyReading> ProxyListModel::latencyReading(const UUID& entry) const {
    const auto found = latency_.results().find(entry);
    if (found == latency_.results().end()) return std::nullopt;
    return LatencyReading::of(found->second, latency_.currentNetworkGeneration());
}

void ProxyListModel::testAll() {
    if (!canTestAll()) return;
    std::vector<UUID> ids;
    ids.reserve(entries_.size());
    for (const auto& entry : entries_) ids.push_back(entry.id());
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), latency_.testEntries(std::move(ids)));
}

void ProxyListModel::tryKeyAgain() {
    StoreKeyWatch::askAgain(*store_);
    reload();
}

bool ProxyListModel::isValidTestURL(const std::string& text) {
    const auto url = URL::parse(text);
    if (!url) return false;
    // The parse lower-cases the scheme: "HTTPS://host" is valid.
    if (url->scheme != "http" && url->scheme != "https") return false;
    return url->host && !url->host->empty();
}

void ProxyListModel::saveTestURL(const std::string& url) {
    latency_.setTestURL(url);
    latency_.clearResults();
}

} // namespace muvelo
