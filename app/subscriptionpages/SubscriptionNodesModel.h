#pragma once

// What the nodes sheet shows of one subscription, read live from the store: the pool's members with
// their kind, address and UDP mark, the mark of a node that does not check its server's certificate,
// the search, the counts of nodes left out, and the entries of the last list that did not become
// nodes, each with its reason.

#include "app/shell/AppLanguage.h"
#include "app/subscriptions/SubscriptionProfile.h"
#include "platform/store/ModelContext.h"

#include <QString>

#include <optional>
#include <vector>

namespace muvelo {

struct SubscriptionNodeRow {
    UUID id;
    QString name;
    QString kind;
    QString address;  // host:port
    bool udp = false;
    // TLS without any check of the server's certificate (no pin stands in for it).
    bool unverified = false;
};

struct SubscriptionSkippedRow {
    QString name;  // "—" without one
    QString type;  // empty without one
    QString reason;
};

class SubscriptionNodesModel {
public:
    SubscriptionNodesModel(platform::store::ModelContext& context, UUID subscription)
        : context_(context), subscription_(subscription) {}

    const UUID& subscriptionID() const noexcept { return subscription_; }
    // Empty when the subscription is gone.
    QString title() const;
    // Pool order; a query (blanks trimmed) keeps the members whose name or host holds it, in any case.
    std::vector<SubscriptionNodeRow> rows(const QString& search) const;
    // Every member of the pool, shown or not; none when the subscription is gone.
    std::vector<UUID> memberIDs() const;
    std::vector<QString> countLines(AppLanguage::Case language) const;
    std::vector<SubscriptionSkippedRow> skipped(AppLanguage::Case language) const;
    std::optional<QString> skippedFooter(AppLanguage::Case language) const;

    static QString unverifiedMark(AppLanguage::Case language);
    static QString unverifiedHelp(AppLanguage::Case language);

private:
    std::optional<SubscriptionProfile> stored() const;

    platform::store::ModelContext& context_;
    UUID subscription_;
};

} // namespace muvelo
