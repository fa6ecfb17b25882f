#pragma once

// The subscriptions page's model: one row per subscription in the outbound directory's order, with
// its node count, status line, failure and updating state; the update of all; the delete with its
// confirmation, refusal and failure.

#ifndef Q_MOC_RUN
#include "app/subscriptionpages/SubscriptionPageServices.h"
#include "app/uikit/ListColumnPreferences.h"
#include "app/proxies/OutboundDirectory.h"
#include "app/store/ModelContainer.h"
#include "app/subscriptions/SubscriptionProfile.h"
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
    friend bool operator==(const SubscriptionRow&, const SubscriptionRow&) = default;
};

class SubscriptionListModel : public QObject, private SubscriptionUpdater::Observer {
    Q_OBJECT
public:
    SubscriptionListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, SubscriptionUpdates& updates,
                          EditingEnvironment& environment, SubscriptionSecretStore& legacySecrets,
                          platform::defaults::UserDefaults& defaults, QObject* parent = nullptr);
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

signals:
    void rowsChanged();
    void reorderingChanged();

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
};

// The row's status line, as the row shows it.
QString subscriptionStatusText(const SubscriptionProfile& profile, bool updating, bool unusedByGroups, Date now,
                               AppLanguage::Case language);

} // namespace muvelo
