#pragma once

// The add and edit sheet's model: the group being edited as a draft, preset once from the stored
// group; the rows the group's kind shows; the first problem and the message line; the members and the
// subscriptions whose nodes the group takes; and the save through the editing service. Main actor only.

#ifndef Q_MOC_RUN
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupDraft.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/testing/LatencyReading.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ProxyGroupStatusStore;
class ProxyLatencyTester;

class ProxyGroupFormModel : public QObject {
    Q_OBJECT
public:
    struct Choice {
        OutboundReference reference;
        QString name;
        friend bool operator==(const Choice&, const Choice&) = default;
    };
    // "Add Member": the policy groups, the proxies and the direct entries, each section only when it
    // offers something; then DIRECT and REJECT.
    struct AddMenu {
        std::vector<std::vector<Choice>> sections;
        std::vector<Choice> specials;
        bool isEmpty() const { return sections.empty() && specials.empty(); }
        friend bool operator==(const AddMenu&, const AddMenu&) = default;
    };

    // Edit mode with a group, add mode without. The context, the directory and the environment outlive
    // the model, as the statuses and the tester do when given: the member rows' latency reads the edited
    // group's own test results first, then the app's.
    ProxyGroupFormModel(std::optional<ProxyGroupProfile> group, platform::store::ModelContext& context,
                        const OutboundDirectory& directory, EditingEnvironment& editing, QObject* parent = nullptr,
                        const ProxyGroupStatusStore* statuses = nullptr, const ProxyLatencyTester* latency = nullptr);
    // Add mode preset to take `subscription`'s nodes: named after it, a Select group with no members of
    // its own. A subscription already deleted leaves the plain add draft.
    static std::unique_ptr<ProxyGroupFormModel> takingNodes(const SubscriptionProfile& subscription, platform::store::ModelContext& context,
                                                            const OutboundDirectory& directory, EditingEnvironment& editing,
                                                            const ProxyGroupStatusStore* statuses = nullptr,
                                                            const ProxyLatencyTester* latency = nullptr);

    bool isEditing() const noexcept { return group_.has_value(); }
    QString title() const;
    const ProxyGroupDraft& draft() const noexcept { return draft_; }

    std::optional<ProxyGroupDraft::Problem> problem() const;
    // The save error, else the problem's message (none for an empty name or no members yet).
    std::optional<QString> message() const;
    bool canSave() const { return !problem(); }

    // Which rows the kind shows.
    bool showsSelection() const { return draft_.settings.kind == ProxyGroupKind::select; }
    bool showsStrategy() const { return draft_.settings.kind == ProxyGroupKind::loadBalance; }
    bool showsTestRows() const { return draft_.settings.kind != ProxyGroupKind::select; }
    bool showsTolerance() const { return draft_.settings.kind == ProxyGroupKind::urlTest; }
    bool showsNotify() const { return showsTestRows() && draft_.settings.kind != ProxyGroupKind::loadBalance; }

    // A subscription's node by its name in the pool; an entry found nowhere reads as missing.
    QString memberName(const OutboundReference& member) const;
    const char* memberSymbol(const OutboundReference& member) const;
    // The member's last test; none before one.
    std::optional<LatencyReading> memberLatency(const OutboundReference& member) const;
    // What "Add Member" offers: the directory's groups, proxies and direct entries that are neither this
    // group nor members yet (only proxies for load balancing, and no DIRECT or REJECT), then DIRECT and
    // REJECT when not members.
    AddMenu addMenu() const;
    // "First Member" (none) and then each effective member.
    std::vector<Choice> selectionChoices() const;
    // The draft's selection when it is no longer among the choices (its node left the subscription's
    // pool while the sheet was open), named as missing; the save drops it.
    std::optional<Choice> staleSelection() const;
    // The subscriptions the directory lists, in its order.
    std::vector<OutboundDirectory::Entry> sourceSubscriptions() const { return directory_.subscriptions; }
    // The nodes the switched-on subscriptions give after the two filters.
    std::size_t nodeCount() const;

    void setName(const std::string& name);
    // Also clears the selection.
    void setKind(ProxyGroupKind kind);
    void setSelection(std::optional<OutboundReference> selection);
    void addMember(const OutboundReference& member);
    // Removing the selected member clears the selection.
    void removeMember(std::size_t index);
    void moveMember(std::size_t index, int by);
    // On appends a subscription not yet taken; off removes every occurrence.
    void setSource(const UUID& subscription, bool on);
    void setNodeFilter(const std::string& pattern);
    void setNodeExcludeFilter(const std::string& pattern);
    // Empty text is no test URL.
    void setTestURL(const std::string& url);
    void setIntervalSeconds(std::int64_t value);
    void setToleranceMilliseconds(std::int64_t value);
    void setTimeoutMilliseconds(std::int64_t value);
    void setBalanceStrategy(ProxyGroupBalanceStrategy strategy);
    void setNotifiesOnChange(bool on);

    // Creates or updates; false with the message line set when it fails.
    bool save();

signals:
    void draftChanged();
    // A member's test result came or went.
    void latencyChanged();

private:
    void change(ProxyGroupDraft draft);
    ProxyGroupValidationContext checks() const;
    QString memberName(const OutboundReference& member, const SubscriptionPools& pools) const;

    std::optional<ProxyGroupProfile> group_;
    platform::store::ModelContext& context_;
    const OutboundDirectory& directory_;
    EditingEnvironment& editing_;
    const ProxyGroupStatusStore* statuses_;
    const ProxyLatencyTester* latency_;
    ProxyGroupDraft draft_;
    std::optional<QString> saveError_;
};

} // namespace muvelo
