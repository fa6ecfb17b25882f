#pragma once

// The subscriptions page's model: one row per subscription in the outbound directory's order, with
// its node count, status line, failure and updating state; the update of all; the delete with its
// confirmation, refusal and failure.

#ifndef Q_MOC_RUN
#include "app/subscriptionpages/SubscriptionPageServices.h"
#include "app/proxies/OutboundDirectory.h"
#include "app/store/ModelContainer.h"
#include "app/subscriptions/SubscriptionProfile.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

struct SubscriptionRow {
    UUID id;
    QString name;
    std::int64_t nodes = 0;
    QString nodesText;     // "12 nodes"
    QString status;        // the parts joined by " · "; empty for none
    QString failureTitle;  // empty without a failure
    QString failureMessage;
    bool updating = false;
    friend bool operator==(const SubscriptionRow&, const SubscriptionRow&) = default;
};

class SubscriptionListModel : public QObject, private SubscriptionUpdater::Observer {
    Q_OBJECT
public:
    SubscriptionListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, SubscriptionUpdates& updates,
                          EditingEnvironment& environment, SubscriptionSecretStore& legacySecrets, QObject* parent = nullptr);
    ~SubscriptionListModel() override;

    platform::store::ModelContext& context() { return store_->mainContext(); }
    const std::vector<SubscriptionRow>& rows() const noexcept { return rows_; }
    bool canUpdateAll() const noexcept { return !rows_.empty(); }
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

signals:
    void rowsChanged();

private:
    void updatingChanged() override;
    std::optional<SubscriptionProfile> stored(const UUID& id) const;

    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    SubscriptionUpdates& updates_;
    EditingEnvironment& environment_;
    SubscriptionSecretStore& legacySecrets_;
    std::vector<SubscriptionRow> rows_;
    platform::runtime::NotificationCenter::Observation saves_;
};

// The row's status line, as the row shows it.
QString subscriptionStatusText(const SubscriptionProfile& profile, bool updating, bool unusedByGroups, Date now,
                               AppLanguage::Case language);

} // namespace muvelo
