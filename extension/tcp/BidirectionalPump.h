#pragma once

// Relays one TCP flow both ways between the app's flow and its upstream connection; a copied
// direction reads at most a bounded budget of bytes ahead of what its sink has taken (and holds
// nothing while it is quiet). An end of stream on either side is passed on as a half-close and the
// other direction keeps going until it ends too, or stays quiet too long. When the app's flow hands over
// its own plain socket, the relay moves the bytes on that connection itself: when the upstream is a
// plain TCP connection too, each direction inside the kernel (splice) once its first-data hook has
// seen the bytes it asks for; else it copies them as it does the flow's.
//
// The relay lives on one serial queue, the upstream's own (makeSameThreadQueue): its run, both
// legs, every completion it gets and its timers run there, and what reaches it from elsewhere (a
// give-up, an interruption, a splice's end) is handed to it there. Its state is the queue's and takes
// no lock; the settings come before run().

#include "extension/decision/RelayRoute.h"
#include "extension/tcp/PendingFlowRead.h"
#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/runtime/PumpIOGate.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace muvelo {

class SharedRelayRoutes;

class FlowTrafficMeter;
class ResourceCensus;
class TCPConnectionRegistry;
class UpstreamTransferMeter;

// Where a relay counts itself, made and running, and the registry it asks whether the tunnel is
// stopping; each must outlive the relay. None: it is not counted; the tunnel never stops.
struct RelayRegisters {
    ResourceCensus* census = nullptr;
    const TCPConnectionRegistry* connections = nullptr;
};

class BidirectionalPump : public RoutedConnection, public std::enable_shared_from_this<BidirectionalPump> {
public:
    enum class Side { app, upstream };

    struct Ending {
        bool appEnded = false;
        bool upstreamEnded = false;
        std::optional<Side> firstToEnd;
        std::optional<Side> failedSide;
        // Why the relay was cut short (a failure, a quiet half-closed relay, a give-up); none for a
        // clean end of both streams.
        std::optional<std::string> abortCause;
        // The first end or failure the relay took, in the stop line's words: "flow-eof",
        // "upstream-eof", "flow-error: ", "flow-write-error: ", "upstream-error: " or
        // "upstream-write-error: " and the error's text, "upstream-layer-failed"; none while
        // nothing ended.
        std::optional<std::string> firstCause;
        // Cut short by a give-up: with the reason it named, or without one (a quiet relay).
        bool givenUp = false;
        std::optional<std::string> givenUpBecause;
        std::uint64_t bytesSentUpstream = 0;
        std::uint64_t bytesSentToApp = 0;
        // Of these, what went into the traffic meter as it moved (none without a meter).
        std::uint64_t meteredUpstream = 0;
        std::uint64_t meteredToApp = 0;
        // The kernel moved the bytes after the first ones (the app's socket was taken over).
        bool spliced = false;
        bool cleanEnd() const { return appEnded && upstreamEnded && !abortCause; }
        // The relay's events in turn; each is taken (true) unless an earlier one settled the ending.
        // A side's end leaves the other direction running, so only a failure or a give-up, or both
        // ends, settle it. A failure or a give-up after both ends is too late.
        bool takeEnd(Side side);
        bool takeFailure(Side side, std::string cause);
        bool takeGiveUp(std::optional<std::string> reason);
        // The first end or failure, unless one was taken already.
        void noteFirst(Side side, std::string cause);
        friend bool operator==(const Ending&, const Ending&) = default;
        // How the relay ended, as its stop line says it ("the app's stream ended after the
        // upstream's, first upstream-eof").
        std::string description() const;
    };

    // The upstream ended the relay after bytes went to it and before a single byte came back.
    struct ZeroDataClose {
        double elapsed = 0;  // seconds since the pump started
        std::string cause;   // the relay's first cause, "unknown" without one
        std::uint64_t bytesSent = 0;  // upstream, prefix included
        long livePumps = 0;
    };

    // The creator's hooks; set before run(). Each runs at most once, on the relay's queue.
    struct Hooks {
        // The app's first chunk (not the prefix).
        std::function<void(const Bytes&)> onFirstData;
        // The first bytes that came back from upstream.
        std::function<void(const Bytes&)> onUpstreamFirstData;
        // Not while the tunnel stops.
        std::function<void(const ZeroDataClose&)> onUpstreamClosedWithoutData;
        // After the flow is closed and the upstream cancelled or handed to its departure watch.
        std::function<void(const Ending&)> onFinished;
        // Asked, any number of times and on the relay's queue, whether a protocol layer of the upstream
        // failed: an end of the upstream's stream then fails the upstream instead of passing the end
        // on, and a relay that never got a byte back reports the refusal below, not a zero-data close.
        std::function<std::exception_ptr()> upstreamLayerFailure;
        // No byte ever came back and a layer failed: the layer refused the stream.
        std::function<void(std::exception_ptr)> onUpstreamRefusedByLayer;
        // Whether a protocol layer of the upstream still holds bytes it has not written; handed on
        // with the upstream at a clean end.
        std::function<bool()> upstreamLayersHoldOutput;
    };

    using Registers = RelayRegisters;

    // `upstream` must be ready. `prefix` goes upstream before anything read from the app.
    static std::shared_ptr<BidirectionalPump> create(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                     std::shared_ptr<platform::net::Connection> upstream,
                                                     std::string bundleID, Bytes prefix = {},
                                                     platform::runtime::Seconds halfClosedQuiet = platform::runtime::Seconds(60),
                                                     platform::runtime::Clock& clock = platform::runtime::Clock::system(),
                                                     std::shared_ptr<PendingFlowRead> pendingFirstRead = nullptr,
                                                     Registers registers = {});

    ~BidirectionalPump();

    // Relays until both streams ended, a side failed or the relay was given up; then closes the
    // app flow (with an error unless the relay ended cleanly). An upstream whose app ended its stream
    // without a failure goes to a departure watch, which lets it go once the app's last bytes have
    // left; every other upstream, and every one while the tunnel stops, is cancelled at once.
    asio::awaitable<Ending> run();
    // The same run for a caller that does not read the ending: its wait keeps no ending while the
    // relay goes on (an idle relay's wait is held for the flow's life).
    asio::awaitable<void> runToEnd();

    void setHooks(Hooks hooks);

    // Bytes the creator sent upstream itself before the relay (counted, not sent again).
    void countPrefixSent(std::uint64_t count);

    // The flow's byte meter: given each chunk as it moves (spliced bytes as the kernel moves them),
    // the creator's prefix when the relay starts. The creator registers and closes it.
    void setTrafficMeter(std::shared_ptr<FlowTrafficMeter> meter);

    // What was handed to the upstream against what went on the wire; the pump itself does not count
    // into it, the departure watch reads it.
    void setTransferMeter(std::shared_ptr<UpstreamTransferMeter> meter);
    // Takes over an upstream whose relay ended cleanly and lets it go once the app's last bytes have
    // left it (a protocol layer may still hold them, the connection queue them, the server not have
    // acknowledged them). Its creator gives the watch; without one such an upstream is cancelled at
    // once, as every other is, and so is a spliced one whose own stream ended too (its kernel socket
    // sends the rest by itself).
    // Made once and shared: a copy (every relay keeps one) holds the same start, not its own.
    class DepartureWatchStart {
    public:
        using Start = std::function<void(std::shared_ptr<platform::net::Connection> connection,
                                         std::function<bool()> layersHoldOutput,
                                         std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID)>;
        DepartureWatchStart() = default;
        template <class F>
            requires(!std::is_same_v<std::remove_cvref_t<F>, DepartureWatchStart> && std::is_constructible_v<Start, F>)
        DepartureWatchStart(F&& start) {
            Start made(std::forward<F>(start));
            if (made) start_ = std::make_shared<const Start>(std::move(made));
        }
        explicit operator bool() const noexcept { return start_ != nullptr; }
        void operator()(std::shared_ptr<platform::net::Connection> connection, std::function<bool()> layersHoldOutput,
                        std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID) const {
            (*start_)(std::move(connection), std::move(layersHoldOutput), std::move(meter), std::move(bundleID));
        }

    private:
        std::shared_ptr<const Start> start_;
    };
    void setDepartureWatch(DepartureWatchStart start);

    // The status of the first TLS alert that came with an error receiving from the upstream.
    std::optional<std::int32_t> upstreamServerAlert() const;

    // A write to the app that stays pending this long means the app stopped reading: the relay is
    // given up rather than held for ever. Spliced, the relay waits that long (at most twice as long)
    // for room in the app's socket without a byte taken before it gives up.
    void setAppWriteStallLimit(platform::runtime::Seconds limit);

    // Cuts the relay short; the first reason is kept. From any thread; it takes effect on the queue.
    void giveUp(std::string reason);

    // Re-decides a running relay's route; calls `interrupt` with the change's description when the
    // route changed in a way that matters, else nothing. Runs on its own, the pump does not wait.
    using RouteRecheck = std::function<void(const RelayRoute& route, std::function<void(std::string change)> interrupt)>;
    // The decision the relay runs under: the running pump joins `registry`, which may interrupt it
    // (a group on the route switched) or have it re-check its route (the rules were replaced). The
    // record is the one `routes` holds for an equal route; none: the pump's own.
    void setRoute(RelayRoute route, RouteRecheck recheck, RoutedConnections& registry, SharedRelayRoutes* routes);

    // RoutedConnection
    void reconsider() override;
    std::optional<ProxyGroupPassage> passage() const override;
    void interrupt(const std::string& groupName) override;

private:
    BidirectionalPump(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                      std::shared_ptr<platform::net::Connection> upstream, std::string bundleID, Bytes prefix,
                      platform::runtime::Seconds halfClosedQuiet, platform::runtime::Clock& clock,
                      std::shared_ptr<PendingFlowRead> pendingFirstRead, Registers registers);

    // The run and its legs' bookkeeping (BidirectionalPump.cpp).
    // run() on the queue once begun: `done` hears the ending once both legs are over, or the error
    // that stopped the relay before its legs began (the ending is then the relay's as it stood).
    using RunEnded = std::function<void(std::exception_ptr error, Ending ending)>;
    void relayOnQueue(RunEnded done);
    // run() and runToEnd(): `done` hears the ending (at once when the relay ran before).
    void startRun(RunEnded done);
    // Runs `work` on the queue: at once when called there, else queued behind what is there.
    template <class Work>
    void onQueue(Work&& work) {
        if (queue_.isCurrent()) std::forward<Work>(work)();
        else queue_.async(std::forward<Work>(work));
    }
    // Marks the relay running and joins the live relays; false when it already ran.
    bool begin();
    // Hands the relay the app's taken connection (none: the flow's own I/O) and starts both
    // directions; `legsDone` runs on the queue once both are over.
    void startDirections(std::shared_ptr<platform::net::Connection> taken, std::function<void()> legsDone);
    // The flow's completions and its own I/O move to the queue (once).
    void bindFlowToQueue();
    // The two legs (directions). A copied leg is a chain of completions on the upstream's queue, a
    // spliced one a splice the kernel runs after its first data: an idle relay keeps no coroutine
    // frame, only the completions of the operations under way.
    struct Leg {
        unsigned waiting = 0;  // operations under way that a stop ends
        bool over = false;
    };
    // Before each operation: false (and the leg over) once the relay was stopped.
    bool legWaits(Side from);
    // First in each completion: false when a stop ended the leg meanwhile (the completion is dropped).
    bool legResumes(Side from);
    void legOver(Side from);
    // Resumes the relay's run once both legs are over and it waits for them.
    void resumeRunOnceLegsOver();
    void failLeg(Side leg, Side failed, std::string cause);
    // Ends the legs' waits and every wait through the gate, now and later.
    void stopLegs();

    // The copied legs (BidirectionalPumpCopiedLegs.cpp).
    void startAppToUpstream();
    void sendUpstream(std::optional<Bytes> content, std::uint64_t prefix = 0);
    void upstreamSent(bool end, std::uint64_t prefix, std::size_t size, const std::optional<platform::net::NWError>& error);
    void readApp();
    // The app leg's next read, unless one is under way, the end went or the budget is taken.
    void readAppAhead();
    void appRead(PendingFlowRead::Result result);
    // The app's taken connection: what a receive brought.
    void appReceived(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error);
    // A chunk of the app's (none: its end of stream) on its way upstream.
    void forwardApp(Bytes data, bool end);
    void receiveUpstream();
    // The upstream leg's next receive, unless one is under way, the end came or the budget is taken.
    void receiveUpstreamAhead();
    void upstreamReceived(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error);
    // `error` is the failed write's text.
    void appWritten(std::uint64_t count, const std::optional<std::string>& error);
    void upstreamEnded();

    // The spliced legs (BidirectionalPumpSplicedLegs.cpp).
    void spliceLeg(Side from);
    // Waits for the read a probe left outstanding, so that the flow may hand its socket over after it.
    asio::awaitable<void> finishPendingRead();
    // Bytes a flow held back and handed over with its connection, sent before anything else of the app's.
    void keepHeldBytes(Bytes held);
    // The app's connection when the flow handed it over, else none.
    asio::awaitable<std::shared_ptr<platform::net::Connection>> takeAppConnection();
    // What a splice moved, and how it failed.
    struct SpliceMoved {
        std::uint64_t bytes = 0;
        std::optional<platform::net::NWError> error;
    };
    // The prefix and a held or probed first chunk of one direction; false when the direction is over
    // (failed or stopped).
    asio::awaitable<bool> relayLeadingData(Side from);
    bool hasLeadingData(Side from) const;
    // The first-data hook's chunk of one direction, then the splice; the leg is over instead when the
    // direction ended, failed or was stopped first.
    void receiveFirstData(Side from);
    void firstDataReceived(Side from, std::optional<Bytes> data, bool isComplete,
                           const std::optional<platform::net::NWError>& error);
    asio::awaitable<bool> passFirstData(Side from, std::optional<Bytes> data, bool end);
    // After a coroutine of the first data: the next step when it may go on, else the leg is over.
    void afterFirstData(Side from, std::exception_ptr error, bool goOn);
    void spliceFailed(Side from, const SpliceMoved& moved);

    // The ending and the counts (BidirectionalPumpEnding.cpp).
    void countMoved(Side from, std::uint64_t count);
    // A byte went to the app: the hooks only a relay without an answer runs are let go.
    void noteAnswered();
    // Ends the relays between the connections at once (the kernel's waits are not the gate's).
    void stopConnections();
    // Closes both sides, logs and runs the last hooks once both directions are done.
    Ending finish();
    // The order of the two ends, taken as each side's end of stream is read and before it is
    // passed on, so an end that only answers the other cannot be taken for the first.
    void noteEnd(Side side);
    void recordEnd(Side side);
    std::exception_ptr upstreamLayerFailure();
    // `cause` in the stop line's words (see Ending::firstCause).
    void fail(Side side, std::string cause);
    // A give-up with its reason, or without one for a quiet relay; false when the relay was over.
    // giveUp() on the queue.
    bool cutShort(std::optional<std::string> reason);
    void meterUpstream(std::uint64_t count);
    void meterToApp(std::uint64_t count);

    // The watchdogs (BidirectionalPumpWatchdogs.cpp).
    void armQuietTimer();
    void quietCheck(std::uint64_t seen, bool movedMeanwhile);
    std::shared_ptr<platform::runtime::ScheduledWake> armAppWriteStall();
    // Told by the splice toward the app as it pauses (on the queue).
    void splicedToApp(std::uint64_t moved, bool waitsForApp);
    void appStallCheck();
    std::shared_ptr<platform::runtime::ScheduledWake> armCopiedAppWriteStall(
        std::optional<std::chrono::nanoseconds> deadline);
    void copiedAppWriteStallCheck();

    // Rarely used state lives behind pointers made only when needed: an idle relay keeps the rest.
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow_;
    std::shared_ptr<platform::net::Connection> upstream_;
    std::string bundleID_;
    Bytes prefix_;
    platform::runtime::Seconds halfClosedQuiet_;
    platform::runtime::Clock& clock_;
    ResourceCensus* const census_;
    const TCPConnectionRegistry* const connections_;
    // Whether the tunnel is stopping: an upstream cut by the stop is no failure.
    bool tunnelStopping() const;
    // A read a probe left outstanding, taken over instead of reading again, and its result, handed
    // out before anything else is read from the app. Gone once the result was handed out.
    struct FirstRead {
        std::shared_ptr<PendingFlowRead> pending;
        std::optional<PendingFlowRead::Result> result;
    };
    std::unique_ptr<FirstRead> firstRead_;
    // The waits before the legs (a probe's read, a spliced direction's first data) go through it;
    // made when first needed, a copied relay has none.
    std::unique_ptr<PumpIOGate> gate_;
    PumpIOGate& gate();
    // The coroutines under way that may wait through the gate (on the queue); the gate goes once
    // none is, and is made again if a later wait needs it: an idle relay keeps none.
    unsigned gateUsers_ = 0;
    void gateUserDone();
    // The hooks only a relay's start runs, in a block of their own that goes once each has run or
    // was let go: an answered relay keeps only the ones its end runs.
    struct StartHooks {
        std::function<void(const Bytes&)> onFirstData;
        std::function<void(const Bytes&)> onUpstreamFirstData;
        std::function<void(const ZeroDataClose&)> onUpstreamClosedWithoutData;
        std::function<void(std::exception_ptr)> onUpstreamRefusedByLayer;
    };
    std::unique_ptr<StartHooks> startHooks_;
    std::function<void(const Ending&)> onFinished_;
    std::function<std::exception_ptr()> upstreamLayerFailure_;
    std::function<bool()> upstreamLayersHoldOutput_;
    // A direction's first-data hook, taken (none once it ran); the block goes with the last one.
    std::function<void(const Bytes&)> takeFirstDataHook(Side from);
    bool hasFirstDataHook(Side from) const;
    void dropSpentStartHooks();
    platform::runtime::Seconds appWriteStall_{300};
    std::shared_ptr<FlowTrafficMeter> meter_;
    std::shared_ptr<UpstreamTransferMeter> transferMeter_;
    DepartureWatchStart departure_;
    // 0 until an upstream receive error carried a TLS alert (statuses are negative).
    std::atomic<std::int32_t> serverAlert_{0};
    // Changed on the queue only; read from any thread (the live relays' registry asks).
    enum class Phase { idle, running, over };
    std::atomic<Phase> phase_{Phase::idle};
    // Set before run() and never changed after it: read from any thread.
    struct Routing {
        // Shared with the relays under an equal route (SharedRelayRoutes).
        std::shared_ptr<const RelayRoute> route;
        RouteRecheck recheck;
        RoutedConnections* registry = nullptr;
        // None for a route through no group, most of them.
        std::unique_ptr<const ProxyGroupPassage> passage;
    };
    std::unique_ptr<const Routing> routing_;
    std::uint64_t prefixCounted_ = 0;
    platform::runtime::UptimeInstant startedAt_;

    // The relay's home; everything below is touched on it only.
    platform::runtime::SerialQueue queue_;
    // The ending's causes and order, made at the first end, failure or give-up: an idle relay has
    // none. The byte counts are kept beside it, as they change with every chunk.
    std::unique_ptr<Ending> ended_;
    Ending& ending();
    bool abortedNow() const { return ended_ && ended_->abortCause; }
    // The ending as it stands, the byte counts in it.
    Ending endingNow() const;
    std::uint64_t sentUpstream_ = 0;
    std::uint64_t sentToApp_ = 0;
    // What went into the meter as it moved (a splice tells of its bytes on the queue too).
    std::uint64_t meteredUpstream_ = 0;
    std::uint64_t meteredToApp_ = 0;
    // The splice toward the app waiting for room in the app's socket; made before a spliced relay
    // starts, none for a copied one.
    struct SplicedAppStall {
        bool waiting = false;
        bool armed = false;
        std::uint64_t moved = 0;
        std::uint64_t movedWhenArmed = 0;
        std::shared_ptr<platform::runtime::ScheduledWake> wake;
    };
    std::unique_ptr<SplicedAppStall> appStall_;
    std::uint64_t activity_ = 0;
    std::shared_ptr<platform::runtime::ScheduledWake> quietWake_;
    // Set once, before the directions start: the app's connection when the flow handed it over, and
    // whether the kernel moves the bytes between it and the upstream (else the legs copy them).
    std::shared_ptr<platform::net::Connection> app_;
    bool spliced_ = false;
    Leg upLeg_, downLeg_;
    // The app leg's read under way, its end handed to the upstream, the bytes of its sends not yet
    // completed and how many may be (the flags side by side: every held flow keeps them).
    bool appReading_ = false;
    bool appEndSent_ = false;
    std::size_t upstreamBytesAhead_ = 0;
    std::size_t upstreamBudget_ = 0;
    // The bytes of the upstream leg's writes to the app not yet completed and how many may be, its
    // receive under way, its end received (passed on once those writes completed).
    std::size_t appBytesAhead_ = 0;
    std::size_t appBudget_ = 0;
    bool upstreamReceiving_ = false;
    bool upstreamEndSeen_ = false;
    bool legsStopped_ = false;
    bool flowBound_ = false;
    // The relay's run, resumed once both legs are over.
    std::function<void()> legsDone_;
    // The write to the app under way gives the relay up if it stays pending too long: the limit runs
    // from the start of the wait or the last write that completed during it (uptime clock).
    std::shared_ptr<platform::runtime::ScheduledWake> writeStall_;
    std::chrono::nanoseconds appWriteWaitSince_{0};
};

} // namespace muvelo
