#pragma once

// The proxies page's model: its entries in the outbound directory's order, the search, reorder mode and
// the order it saves, the column choices, the delete with its confirmation, refusal and failure, and
// the latency tests of every entry.

#include "app/proxies/ProxyListServices.h"
#include "app/proxies/ProxyPageEntry.h"
#include "app/uikit/ListColumnPreferences.h"

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/entities/OutboundDirectory.h"
#include "app/health/NetworkChangeMonitor.h"
#include "app/store/ModelContainer.h"
#include "app/testing/LatencyReading.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

class ProxyListModel : public QObject {
    Q_OBJECT
public:
    // With `networkChanges`, the connected interfaces are read again after each network change while the
    // page shows (`setShown`).
    ProxyListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, ProxyDeletion& deletion,
                   ProxyLatencyTester& latency, ProxyHealthMonitor& health, platform::defaults::UserDefaults& defaults,
                   const NetworkChangeMonitor* networkChanges = nullptr, QObject* parent = nullptr);
    void setShown(bool shown);

    platform::store::ModelContext& context() { return store_->mainContext(); }
    const OutboundDirectory& directory() const { return outbounds_.directory(); }
    ProxyLatencyTester& latency() noexcept { return latency_; }
    const ProxyHealthMonitor& health() const noexcept { return health_; }
    // The entry's latest latency result as its cell shows it; none before its first test.
    std::optional<LatencyReading> latencyReading(const UUID& entry) const;
    ListColumnPreferences& columns() noexcept { return columns_; }

    // Every listed entry, in the directory's order; records it does not list yet are left out.
    const std::vector<ProxyPageEntry>& entries() const noexcept { return entries_; }
    const std::vector<ProxyPageEntry>& filteredEntries() const noexcept { return filtered_; }
    // Whether any proxy or direct entry is stored (listed or not).
    bool hasRecords() const noexcept { return hasRecords_; }

    const QString& searchText() const noexcept { return search_; }
    void setSearchText(const QString& text);

    bool reordering() const noexcept { return reordering_; }
    // At least two entries and a blank search.
    bool canReorder() const;
    void setReordering(bool on);
    // A finished drag: the moved rows and the row they went before (the count appends them).
    void moveEntries(const std::vector<std::size_t>& offsets, std::size_t destination);

    // The interfaces connected now; none until first read.
    const std::optional<std::set<std::string>>& connectedInterfaces() const noexcept { return interfaces_; }
    void refreshInterfaces();

    // The confirmation's message; none when the record is gone (the alert then says nothing more).
    std::optional<QString> deleteConfirmationMessage(const ProxyPageEntry& entry) const;
    struct DeleteOutcome {
        enum class Kind { deleted, ignored, refused, failed } kind;
        QString message; // refused: why it is in use; failed: the error
    };
    DeleteOutcome deleteEntry(const ProxyPageEntry& entry);

    bool canTestAll() const { return !entries_.empty() && latency_.testingIDs().empty(); }
    // Every entry, whatever the search, at most a few at once.
    void testAll();
    // Asks the secret store for the store's key again (a locked row's Try Again); the rows follow.
    void tryKeyAgain();
    // "Save" of the test-URL popover: an http or https URL with a host, as typed.
    static bool isValidTestURL(const std::string& text);
    void saveTestURL(const std::string& url);

    // Reads the records and the directory again now.
    void reload();

signals:
    void entriesChanged();
    // A test started or ended, results were emptied, or the network changed: only latency cells and the
    // test buttons can show something new.
    void latencyChanged();
    void reorderingChanged();
    void interfacesChanged();
    // A save the page started failed; the rows show what is stored.
    void saveFailed(const QString& message);

private:
    void refilter();

    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    ProxyDeletion& deletion_;
    ProxyLatencyTester& latency_;
    ProxyHealthMonitor& health_;
    ListColumnPreferences columns_;
    std::vector<ProxyPageEntry> entries_;
    std::vector<ProxyPageEntry> filtered_;
    bool hasRecords_ = false;
    QString search_;
    bool reordering_ = false;
    std::optional<std::set<std::string>> interfaces_;
    bool shown_ = false;
    platform::runtime::NotificationCenter::Observation saves_;
};

// The standard list move: the rows at `offsets` taken out in their order and put before the row that
// stood at `destination`; every item comes back once, in the new order.
template <class Item>
std::vector<Item> reorderedPositions(const std::vector<Item>& items, const std::vector<std::size_t>& offsets, std::size_t destination) {
    std::vector<bool> moving(items.size(), false);
    for (std::size_t offset : offsets) {
        if (offset < items.size()) moving[offset] = true;
    }
    std::vector<Item> moved, result;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (moving[i]) moved.push_back(items[i]);
        else {
            if (i < destination) ++insertAt;
            result.push_back(items[i]);
        }
    }
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(insertAt), moved.begin(), moved.end());
    return result;
}

} // namespace muvelo
