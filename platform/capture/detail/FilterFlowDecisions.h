#pragma once

// The kill switch's verdict on a packet of a held user whose flow carries no label yet: the flow of
// each app socket decided once, its program looked for again up to a deadline while its packets wait
// in the kernel (FirstPacketDecisions, as MuveloCore's capture decides), by the content filter and
// whether the kill switch holds its program (FilterQueueGate). While the labels are kept the verdict
// goes into the flow's labels, also when it was put off.

#include "platform/capture/FilterHost.h"
#include "platform/capture/FilterQueueGate.h"
#include "platform/capture/NfQueueReader.h"
#include "platform/capture/detail/FirstPacketDecisions.h"
#include "platform/capture/detail/QueuedPacketAddresses.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace muvelo::platform::capture::detail {

// What a verdict's mark says, added to the first verdict mark: the table's rules turn it into the
// flow's label and give the packet its own mark back.
enum FilterVerdictMark : std::uint32_t {
    passesUnheld = 0,      // not held, the packet unmarked
    passesUnheldTaken = 1, // not held, the packet carrying the taken mark
    passesHeld = 2,
    passesHeldTaken = 3,
    refusedHeld = 4, // held and refused: the packet takes the reject mark
};

class FilterFlowDecisions {
public:
    // Looks at the flow of a packet from the held users' `user`th queue: its socket, then its program.
    using Look = std::function<FlowLook(const QueuedPacketAddresses& packet, std::size_t user)>;
    // Whether a verdict decided now goes into its flow's labels.
    using LabelsKept = std::function<bool()>;
    // Whether the kill switch holds its programs now (MuveloCore's proxy does not serve).
    using Holding = std::function<bool()>;

    // A timer of its own for each user's waits, which runs its work on one thread.
    using MakeTimer = std::function<std::unique_ptr<DecisionTimer>()>;

    // Each of the `users` queues' flows wait apart (`waits` is each one's share), so that one user's
    // many waiting sockets never hold another's. `answer` gives a verdict put off.
    FilterFlowDecisions(const FilterHostRulesConfig& rules, FirstPacketDecisionsOptions waits, std::size_t users,
                        FilterQueueGate& gate, Look look, LabelsKept labelsKept, Holding holding,
                        const MakeTimer& makeTimer, FirstPacketDecisions::Answer answer);
    ~FilterFlowDecisions();
    FilterFlowDecisions(const FilterFlowDecisions&) = delete;
    FilterFlowDecisions& operator=(const FilterFlowDecisions&) = delete;

    // The verdict of `packet` (`parsed` its addresses) from the held users' `user`th queue: its flow's,
    // made now or under way, or `later`, given through the answer once its program is found, its socket
    // has ended or the wait is over (then decided as a flow whose program is not found). A held or
    // ownerless flow whose packet came while its programs were held and is decided once they are no
    // longer is dropped: MuveloCore may have passed it over before it served, and the packet sent again
    // is decided anew by both.
    QueueVerdict decide(const QueuedPacket& packet, const QueuedPacketAddresses& parsed, std::size_t user);

    // Returns once the verdicts put off that are being decided or given at the call (if any) have gone:
    // every one decided after it asks anew whether the labels are kept.
    void awaitVerdictsPutOff() const;
    // What still waits is not answered: the queue is closing, which lets go of its packets.
    void stop();
    // Flows waiting for their program now.
    std::size_t waiting() const;

private:
    QueueVerdict decideFlow(const QueuedPacketAddresses& parsed, const FlowLook& look, bool heldWhenQueued) const;
    // A flow's verdict as its unmarked packets get it; `held` is what the hold question said.
    QueueVerdict flowVerdict(bool drop, std::optional<bool> held, bool labelled) const;
    // The flow's verdict as a packet that carried `mark` gets it.
    QueueVerdict packetVerdict(const QueueVerdict& flow, std::uint32_t mark) const;

    // One user's waits: the work of its timer under way and how much of it has ended, then its decisions.
    struct UserWaits {
        std::atomic<bool> underWay{false};
        std::atomic<std::uint64_t> ended{0};
        std::unique_ptr<FirstPacketDecisions> decisions;
    };

    const FilterHostRulesConfig rules_;
    FilterQueueGate& gate_;
    const Look look_;
    const LabelsKept labelsKept_;
    const Holding holding_;
    std::vector<std::unique_ptr<UserWaits>> users_;
};

} // namespace muvelo::platform::capture::detail
