#pragma once

// The subscriptions page's model: one row per subscription in the outbound directory's order, with
// its node count, status line, failure and updating state; the update of all; the delete with its
// confirmation, refusal and failure.

#ifndef Q_MOC_RUN
#include "app/entities/OutboundDirectory.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/store/ModelContainer.h"
#include "app/subscriptions/SubscriptionPageServices.h"
#include "app/traffic/TrafficThroughput.h"
#include "app/uikit/ListColumnPreferences.h"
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

class NetworkChangeMonitor;

// The names of the interfaces connected now.
class ConnectedInterfaceNames {
public:
    virtual ~ConnectedInterfaceNames() = default;
    virtual std::set<std::string> read() = 0;
};
// This computer's.
class SystemConnectedInterfaceNames final : public ConnectedInterfaceNames {
public:
    std::set<std::string> read() override;
};

struct SubscriptionRow {
    UUID id;
    QString name;
    std::int64_t nodes = 0;
    QString nodesText;     // "12 nodes"
    QString status;        // the parts joined by " · "; empty for none
    QString failureTitle;  // empty without a failure
    QString failureMessage;
    QString interface;  // the chosen interface's display name; empty for none
    bool interfaceDisconnected = false;  // chosen, and not among the connected ones (when those are known)
    bool updating = false;
    bool unusedByGroups = false;   // no policy group lists it as a source or takes its nodes
    bool hasMonthTraffic = false;  // the status says this computer's traffic this month
    // Its link and secrets are sealed under the store's key, which is not available now: the failure
    // says so, and Try Again asks for the key.
    bool secretsLocked = false;
    friend bool operator==(const SubscriptionRow&, const SubscriptionRow&) = default;
};

class SubscriptionListModel : public QObject, private SubscriptionUpdater::Observer {
    Q_OBJECT
public:
    SubscriptionListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, SubscriptionUpdates& updates,
                          EditingEnvironment& environment, SubscriptionSecretStore& legacySecrets,
                          platform::defaults::UserDefaults& defaults, QObject* parent = nullptr);
    // The app's month totals, and the network changes after which the connected interfaces are read
    // again while the page shows; both outlive the model.
    struct Live {
        TrafficThroughput* traffic = nullptr;
        const NetworkChangeMonitor* networkChanges = nullptr;
        ConnectedInterfaceNames* interfaces = nullptr;  // none: this computer's
    };
    SubscriptionListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, SubscriptionUpdates& updates,
                          EditingEnvironment& environment, SubscriptionSecretStore& legacySecrets,
                          platform::defaults::UserDefaults& defaults, Live live, QObject* parent = nullptr);
    ~SubscriptionListModel() override;

    platform::store::ModelContext& context() { return store_->mainContext(); }
    const std::vector<SubscriptionRow>& rows() const noexcept { return rows_; }
    bool canUpdateAll() const noexcept { return !rows_.empty(); }
    ListColumnPreferences& columns() noexcept { return columns_; }

    bool reordering() const noexcept { return reordering_; }
    // At least two rows.
    bool canReorder() const noexcept { return rows_.size() >= 2; }
    // Stays on until switched off, also when the rows drop below two.
    void setReordering(bool on);
    // A finished drag: the moved rows and the row they went before (the count appends them). Every
    // subscription is numbered anew and saved; a failed save puts the old order back.
    void moveRows(const std::vector<std::size_t>& offsets, std::size_t destination);
    void updateAll();
    void update(const UUID& id);
    // Asks the secret store for the store's key again (a locked row's Try Again); the rows follow.
    void tryKeyAgain();

    // The confirmation's message; none when the subscription is gone.
    std::optional<QString> deleteConfirmationMessage(const UUID& id) const;
    struct DeleteOutcome {
        enum class Kind { deleted, ignored, refused, failed } kind;
        QString message;  // refused: who uses it; failed: the error
    };
    DeleteOutcome deleteSubscription(const UUID& id);

    // Reads the records and the directory again now.
    void reload();

    // The interfaces connected now; none until first read.
    const std::optional<std::set<std::string>>& connectedInterfaces() const noexcept { return interfaces_; }
    void setConnectedInterfaces(std::set<std::string> names);
    // Reads the system's list now.
    void refreshInterfaces();
    // While shown, a network change reads the interfaces again; each showing asks for this month's traffic.
    void setShown(bool shown);

signals:
    void rowsChanged();
    void reorderingChanged();
    // A save the page started failed; the rows show what is stored.
    void saveFailed(const QString& message);

private:
    void updatingChanged() override;
    std::optional<SubscriptionProfile> stored(const UUID& id) const;

    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    SubscriptionUpdates& updates_;
    EditingEnvironment& environment_;
    SubscriptionSecretStore& legacySecrets_;
    ListColumnPreferences columns_;
    std::vector<SubscriptionRow> rows_;
    bool reordering_ = false;
    std::optional<std::set<std::string>> interfaces_;
    platform::runtime::NotificationCenter::Observation saves_;
    Live live_;
    SystemConnectedInterfaceNames systemInterfaces_;
    bool shown_ = false;
};

// The row's status line, as the row shows it.
// `month`: this computer's traffic through the subscription's nodes this month; none for none.
QString subscriptionStatusText(const SubscriptionProfile& profile, bool updating, bool unusedByGroups,
                               const std::optional<TrafficCounts>& month, Date now, AppLanguage::Case language);
// The locale the row's numbers are written in.
std::string subscriptionLocaleName(AppLanguage::Case language);

} // namespace muvelo
