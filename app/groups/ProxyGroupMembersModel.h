#pragma once

// The member picker's model: one stored group's effective members with their kind texts, the search
// over their names, which member is chosen (or "Automatic" for the automatic kinds), and the choice,
// saved at once through the editing service. Main actor only.

#ifndef Q_MOC_RUN
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/groups/ProxyGroupMemberTest.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/shell/MainActor.h"
#include "app/testing/LatencyReading.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace muvelo {

class ProxyGroupMembersModel : public QObject {
    Q_OBJECT
public:
    struct Member {
        OutboundReference reference;
        QString name;
        QString kind;
        bool chosen = false;
        // MuveloCore reports it as the member in use of an automatic group.
        bool inUse = false;
        // The group's last test of it, as MuveloCore reported it, else the app's own.
        std::optional<LatencyReading> latency{};
        const char* symbol = "server.rack";
        // The app's tester tests it now.
        bool testing = false;
    };

    // Everything handed outlives the model. "Test All" asks MuveloCore through the member test while it
    // runs, else the app's tester; with neither it is off. The tester, when given, also answers for an
    // entry member the group has no result of.
    ProxyGroupMembersModel(ProxyGroupProfile group, SubscriptionPools pools, platform::store::ModelContext& context,
                           const OutboundDirectory& directory, ProxyGroupStatusStore& statuses, EditingEnvironment& editing,
                           ProxyGroupMemberTest* test = nullptr, MainActor actor = MainActor::current(), QObject* parent = nullptr,
                           ProxyLatencyTester* latency = nullptr);

    bool isLive() const { return !group_.isDeleted(); }
    QString groupName() const;
    // An automatic kind offers "Automatic" first, which no search hides.
    bool offersAutomatic() const;
    bool isAutomaticChosen() const;
    const QString& search() const noexcept { return search_; }
    void setSearch(const QString& text);
    // The members the search finds, in order.
    std::vector<Member> members() const;
    const std::optional<QString>& selectError() const noexcept { return selectError_; }

    // A test of the group's members, one at a time: through MuveloCore while it runs, else the app's.
    bool canTestAll() const;
    bool isTesting() const;
    void testAll();

    // None is "Automatic" (or the first member of a Select group). A Select group's mark follows the
    // choice at once, until MuveloCore's reports tell of it.
    void choose(const std::optional<OutboundReference>& member);

signals:
    void changed();

private:
    std::optional<ProxyGroupSettings> settings() const;
    // Shows a Select group's new member at once and lets MuveloCore's reports rule again once the
    // choice's push has ended and a report after it is in.
    void followChoice(EditingEnvironment::PushTask push);
    QString entryKindText(const OutboundDirectory::Entry& entry) const;

    ProxyGroupProfile group_;
    SubscriptionPools pools_;
    platform::store::ModelContext& context_;
    const OutboundDirectory& directory_;
    ProxyGroupStatusStore& statuses_;
    EditingEnvironment& editing_;
    ProxyGroupMemberTest* test_;
    ProxyLatencyTester* latency_;
    MainActor actor_;
    bool requestingTest_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<UUID, ProxyType> serverTypes_;
    QString search_;
    std::optional<QString> selectError_;
};

} // namespace muvelo
