#pragma once

// The Policy Groups page's model: every stored group in the outbound directory's order, with the
// kind, the member in use and the member count each row shows; the delete with its refusal message;
// the reorder; and the sheet's model for editing one. It follows the store's saves, the directory and
// the live statuses by itself. Main actor only.

#ifndef Q_MOC_RUN
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/groups/ProxyGroupMemberTest.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "app/testing/LatencyReading.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace muvelo {

class ProxyGroupFormModel;
class ProxyGroupMembersModel;
class ProxyLatencyTester;

class ProxyGroupListModel : public QObject {
    Q_OBJECT
public:
    struct Row {
        ProxyGroupProfile group;
        std::optional<ProxyGroupSettings> settings;
        // The member in use: the reported one, else a valid selection, else the first member.
        std::optional<OutboundReference> current;
        QString currentName;
        bool pinned = false;
        std::vector<OutboundReference> members; // effective, in order
        std::size_t memberCount = 0;
        // The latency of the member in use: the group's own test of it first, then the app's.
        std::optional<LatencyReading> latency;
        // A test of its members runs: asked of MuveloCore from here, reported by it, or the app's own.
        bool testing = false;
    };

    // The entry Discovery sends apps without rules to, as stored now (none: Discovery sends none).
    using DiscoveryFallback = std::function<std::optional<UUID>()>;

    // The directory, the statuses and the editing environment outlive the model.
    // `test`: the member test through MuveloCore; `latency`: the app's tester, which answers for members
    // the group has no result of and tests them while MuveloCore does not run. Both outlive the model.
    ProxyGroupListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, ProxyGroupStatusStore& statuses,
                        EditingEnvironment& editing, DiscoveryFallback discoveryFallback, ProxyGroupMemberTest* test = nullptr,
                        MainActor actor = MainActor::current(),
                        QObject* parent = nullptr, ProxyLatencyTester* latency = nullptr);
    ~ProxyGroupListModel() override;

    const std::vector<Row>& rows() const noexcept { return rows_; }
    bool isEmpty() const noexcept { return rows_.empty(); }
    bool canReorder() const noexcept { return rows_.size() >= 2; }
    platform::store::ModelContext& context() const { return store_->mainContext(); }

    // The member a view shows as in use.
    static std::optional<OutboundReference> currentMember(const ProxyGroupSettings& settings, const ProxyGroupStatus* status,
                                                          const SubscriptionPools& pools);
    // Whether a view shows a test of the group's members running: one it asked of MuveloCore, one
    // MuveloCore reports, or the app's tester on one of `members`.
    static bool isTesting(bool requested, const ProxyGroupStatus* status, const std::vector<OutboundReference>& members,
                          const ProxyLatencyTester* latency);

    // The row's Test: through MuveloCore while it runs, else by the app's tester; nothing while a test
    // of the group runs, or with neither.
    bool canTest(std::size_t row) const;
    void testMembers(std::size_t row);

    // The confirmation's message; empty for a group already gone.
    QString deleteMessage(const ProxyGroupProfile& group) const;
    // Deletes through the editing service. What the cannot-delete alert says when the group stays: the
    // usage's message while it is still in use, else why the delete failed (also logged).
    std::optional<QString> deleteGroup(const ProxyGroupProfile& group);
    // Moves the row at `from` before the row at `to` (both counted before the move) and saves every
    // group's new place.
    void moveGroup(std::size_t from, std::size_t to);

    std::unique_ptr<ProxyGroupFormModel> makeForm(std::optional<ProxyGroupProfile> group) const;
    // The member picker's model of a row's group.
    std::unique_ptr<ProxyGroupMembersModel> makeMembers(const ProxyGroupProfile& group) const;

    void reload();

signals:
    void rowsChanged();
    // Only the rows' latency and test state moved.
    void latencyChanged();
    // A save the page started failed; the rows show what is stored.
    void saveFailed(const QString& message);

private:
    void readLatency(Row& row) const;
    void refreshLatency();

    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    ProxyGroupStatusStore& statuses_;
    EditingEnvironment& editing_;
    DiscoveryFallback discoveryFallback_;
    ProxyGroupMemberTest* test_;
    ProxyLatencyTester* latency_;
    MainActor actor_;
    std::set<UUID> requested_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Row> rows_;
    SubscriptionPools pools_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo
