#pragma once

// What the running MuveloCore reports of every policy group: the member in use, the members' latest
// test results and whether a test runs, taken from each statistics reply while MuveloCore runs and
// emptied otherwise. It is also where an automatic member switch is noticed: a group whose member in
// use changed between two reports is handed to the announcer, which decides whether the user is told
// and tells them. Main actor only; it owns no timer and sends nothing.

#ifndef Q_MOC_RUN
#include "app/extension/ExtensionState.h"
#include "platform/foundation/UUID.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/model/OutboundReference.h"
#endif

#include <QObject>
#include <QMetaObject>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ExtensionManager;
class IPCClient;

class ProxyGroupStatusStore : public QObject {
    Q_OBJECT
public:
    using Statuses = std::map<UUID, ProxyGroupStatus>;
    using Reported = std::map<std::string, ProxyGroupStatus>; // by group id text, as a reply carries them

    struct Move {
        UUID groupID;
        OutboundReference from;
        OutboundReference to;
        // The previous report held a result for `from` without milliseconds.
        bool previousFailed = false;
        friend bool operator==(const Move&, const Move&) = default;
    };

    // Decides whether a switch is told to the user, and tells it. The app's is bound to its main
    // context and the notifier once the main window is first shown; until then nothing is announced.
    class Announcer {
    public:
        virtual ~Announcer() = default;
        virtual bool shouldAnnounce(const Move& move) = 0;
        virtual void announce(const Move& move) = 0;
    };

    explicit ProxyGroupStatusStore(QObject* parent = nullptr) : QObject(parent) {}

    // What MuveloCore reported, with each held choice (below) as its group's member in use.
    const Statuses& statuses() const noexcept { return statuses_; }
    // The latest assignment wins; none announces nothing. The announcer outlives its assignment.
    void setAnnouncer(Announcer* announcer) noexcept { announcer_ = announcer; }

    // Follows the client's replies and the manager's state from now on, taking the present ones at
    // once; a second call does nothing. Both outlive the store.
    void start(IPCClient& client, ExtensionManager& manager);
    bool isStarted() const noexcept { return started_; }

    // The groups a reply reports while MuveloCore runs; none otherwise.
    static std::optional<Reported> mapped(const std::optional<StatsPayload>& stats, const ExtensionState& state);
    // Takes one report (none counts as empty): keys that are no UUID text are dropped, the switches
    // since the last report are handed to the announcer in the order of their group id texts, and then
    // the statuses are replaced, announced only when they differ.
    void receive(const std::optional<Reported>& reported);
    // The switches from `old` to `now`, by group id text.
    static std::vector<Move> moves(const Statuses& old, const Statuses& now);

    // A member the user just chose for a Select group, shown as its member in use at once: MuveloCore
    // takes it with the routing the choice pushes, but tells of it only with its next statistics. Held
    // until a report names it, or until a report that comes after `choicePushed`, or `releaseChoice`; a
    // group MuveloCore reports nothing of holds nothing.
    void holdChoice(const UUID& group, const OutboundReference& member);
    // The choice's push has ended: the next report says what MuveloCore took.
    void choicePushed(const UUID& group);
    void releaseChoice(const UUID& group);

signals:
    void statusesChanged();

private:
    struct HeldChoice {
        OutboundReference member;
        bool pushed = false;
    };
    // Publishes the reports with the held choices laid over them, announced only when that changed.
    void publish();

    Statuses reported_;
    std::map<UUID, HeldChoice> held_;
    Statuses statuses_;
    Announcer* announcer_ = nullptr;
    bool started_ = false;
};

} // namespace muvelo
