#include "platform/capture/detail/FilterFlowDecisions.h"

#include "platform/capture/SocketAttribution.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

namespace muvelo::platform::capture::detail {

namespace {

// Marks the work under way, so that a change of whether labels are kept can await the verdict being
// decided with the old answer.
class MarkedDecisionTimer final : public DecisionTimer {
public:
    MarkedDecisionTimer(std::unique_ptr<DecisionTimer> inner, std::atomic<bool>& underWay, std::atomic<std::uint64_t>& ended)
        : inner_(std::move(inner)), underWay_(underWay), ended_(ended) {}
    ~MarkedDecisionTimer() override { inner_->stop(); }

    Clock::time_point now() const override { return inner_->now(); }
    void at(Clock::time_point when, std::function<void()> work) override {
        inner_->at(when, [this, work = std::move(work)] {
            underWay_.store(true);
            work();
            underWay_.store(false);
            ended_.fetch_add(1);
            ended_.notify_all();
        });
    }
    void stop() override { inner_->stop(); }

private:
    std::unique_ptr<DecisionTimer> inner_;
    std::atomic<bool>& underWay_;
    std::atomic<std::uint64_t>& ended_;
};

} // namespace

FilterFlowDecisions::FilterFlowDecisions(const FilterHostRulesConfig& rules, FirstPacketDecisionsOptions waits,
                                         std::size_t users, FilterQueueGate& gate, Look look, LabelsKept labelsKept,
                                         Holding holding, const MakeTimer& makeTimer, FirstPacketDecisions::Answer answer)
    : rules_(rules), gate_(gate), look_(std::move(look)), labelsKept_(std::move(labelsKept)), holding_(std::move(holding)) {
    auto answerEach = [this, answer = std::move(answer)](const QueueTicket& ticket, const QueueVerdict& verdict) {
        answer(ticket, packetVerdict(verdict, ticket.mark));
    };
    for (std::size_t i = 0; i < std::max<std::size_t>(1, users); ++i) {
        auto user = std::make_unique<UserWaits>();
        user->decisions = std::make_unique<FirstPacketDecisions>(
            waits, std::make_unique<MarkedDecisionTimer>(makeTimer(), user->underWay, user->ended), answerEach);
        users_.push_back(std::move(user));
    }
}

FilterFlowDecisions::~FilterFlowDecisions() { stop(); }

void FilterFlowDecisions::stop() {
    for (const auto& user : users_) user->decisions->stop();
}

std::size_t FilterFlowDecisions::waiting() const {
    std::size_t waiting = 0;
    for (const auto& user : users_) waiting += user->decisions->waiting();
    return waiting;
}

void FilterFlowDecisions::awaitVerdictsPutOff() const {
    for (const auto& user : users_) {
        // The count first: work that ends between the two reads has already moved it on.
        const std::uint64_t ended = user->ended.load();
        if (user->underWay.load()) user->ended.wait(ended);
    }
}

QueueVerdict FilterFlowDecisions::decide(const QueuedPacket& packet, const QueuedPacketAddresses& parsed, std::size_t user) {
    const provider::HostEndpoint from = hostEndpointOf(parsed.source), to = hostEndpointOf(parsed.destination);
    // A flow each: a datagram socket's destinations are decided apart, as their labels are kept apart.
    const std::string key =
        std::to_string(parsed.protocol) + "|" + from.hostname + "|" + from.port + "|" + to.hostname + "|" + to.port;
    // Kept only while it is made: the flow's label answers its later packets, and where labels are not
    // kept each packet is asked about as things are then.
    FirstPacketDecisions& decisions = *users_[std::min(user, users_.size() - 1)]->decisions;
    const bool heldWhenQueued = holding_ && holding_();
    const QueueVerdict flow = decisions.decide(
        key, packet.ticket, std::chrono::milliseconds::zero(), [this, parsed, user] { return look_(parsed, user); },
        [this, parsed, heldWhenQueued](const FlowLook& look) { return decideFlow(parsed, look, heldWhenQueued); });
    return flow.kind == QueueVerdict::later ? flow : packetVerdict(flow, packet.mark);
}

QueueVerdict FilterFlowDecisions::decideFlow(const QueuedPacketAddresses& parsed, const FlowLook& look,
                                             bool heldWhenQueued) const {
    const bool labelled = labelsKept_();
    const SocketAttribution& who = look.who;
    if (who.processID && *who.processID == ::getpid()) return flowVerdict(false, false, labelled);
    provider::FilterSocketFlow flow;
    flow.socketProtocol = parsed.protocol;
    flow.sourceAppAuditToken = who.metaData.sourceAppAuditToken;
    flow.sourceProcessAuditToken = who.metaData.sourceAppAuditToken;
    if (who.metaData.filterFlowIdentifier) flow.identifier = *who.metaData.filterFlowIdentifier;
    flow.remoteEndpoint = hostEndpointOf(parsed.destination);
    const FilterQueueGate::Answer answer = gate_.decide(flow);
    // Where MuveloCore decides before this queue, it passed over what came before its proxy served:
    // let out now, a held flow would leave directly for good.
    if (heldWhenQueued && !answer.drop && (!answer.held || *answer.held) && holding_ && !holding_())
        return {QueueVerdict::drop, std::nullopt, std::nullopt};
    return flowVerdict(answer.drop, answer.held, labelled);
}

// Refused packets round the hook once more with the reject mark, so the program fails at once
// instead of retrying; a remembered verdict rounds it with its verdict mark.
QueueVerdict FilterFlowDecisions::flowVerdict(bool drop, std::optional<bool> held, bool labelled) const {
    const bool remembered = labelled && held.has_value();
    if (drop)
        return {QueueVerdict::repeat, remembered && *held ? rules_.verdictMark + refusedHeld : rules_.rejectMark, std::nullopt};
    if (!remembered) return {QueueVerdict::accept, std::nullopt, std::nullopt};
    return {QueueVerdict::repeat, rules_.verdictMark + (*held ? passesHeld : passesUnheld), std::nullopt};
}

QueueVerdict FilterFlowDecisions::packetVerdict(const QueueVerdict& flow, std::uint32_t mark) const {
    const bool passesRemembered = flow.kind == QueueVerdict::repeat && flow.mark &&
                                  (*flow.mark == rules_.verdictMark + passesUnheld ||
                                   *flow.mark == rules_.verdictMark + passesHeld);
    if (!passesRemembered || mark == 0) return flow;
    // Only a mark the rules can give back goes round with the verdict; any other passes as it is.
    if (mark != rules_.takenMark) return {QueueVerdict::accept, std::nullopt, std::nullopt};
    return {QueueVerdict::repeat, *flow.mark + (passesHeldTaken - passesHeld), std::nullopt};
}

} // namespace muvelo::platform::capture::detail
