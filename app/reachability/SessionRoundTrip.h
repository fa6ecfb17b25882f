#pragma once

// One DNS question through a UDP session multiplexed on a carrier the probe holds (Hysteria2, TUIC,
// MASQUE, AnyTLS): the first datagram back, the session's end or the deadline decides, whichever comes
// first; the session is closed afterwards and the carrier stays open.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/reachability/ProbeWire.h"
#include "app/reachability/ProxyProber.h"
#include "platform/runtime/Continuation.h"
#include "shared/runtime/ResumeGate.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::sessionprobe {

namespace rt = platform::runtime;

// Where an answer, the session's end or the deadline meet: the first decides.
struct SessionOutcome {
    std::optional<Bytes> datagram;
    std::exception_ptr failure;
};

// `Session` has a datagram handler (setReceiver or setDatagramHandler), an end handler that is called at
// once when it has ended already, a send that may throw, and close.
template <class Session>
asio::awaitable<ProbeStep> roundTrip(const ProxyProber& prober, std::shared_ptr<Session> session, std::string dnsHost,
                                     uint16_t dnsPort) {
    const uint16_t id = prober.drawQuestionID();
    const Bytes question = reachability::dnsQuery(prober.endpoints().resolverName, id);
    // On the monotonic clock: a step of the wall clock cannot bend the time.
    const rt::ContinuousInstant start = prober.clock().continuousNow();
    rt::Clock& clock = prober.clock();
    const double limit = std::max(0.0, prober.udpResponseTimeout());
    auto gate = std::make_shared<ResumeGate>();
    std::shared_ptr<rt::ScheduledWake> wake;
    auto body = [&](rt::Continuation<SessionOutcome> waiter) {
        GatedContinuation<SessionOutcome> gated(std::move(waiter), gate);
        auto onDatagram = [gated](Bytes payload, std::string, uint16_t) {
            gated.resume(SessionOutcome{std::move(payload), nullptr});
        };
        if constexpr (requires { session->setDatagramHandler(onDatagram); }) session->setDatagramHandler(std::move(onDatagram));
        else session->setReceiver(std::move(onDatagram));
        session->setEndHandler([gated](std::exception_ptr error) { gated.resume(SessionOutcome{std::nullopt, error}); });
        try {
            session->send(question, dnsHost, dnsPort);
        } catch (...) {
            gated.resume(SessionOutcome{std::nullopt, std::current_exception()});
        }
        const std::exception_ptr noResponse = std::make_exception_ptr(prober.noResponseError());
        wake = clock.schedule(rt::ClockKind::continuous, clock.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(limit)),
                              prober.io().timers(),
                              [gated, noResponse] { gated.resume(SessionOutcome{std::nullopt, noResponse}); });
    };
    SessionOutcome outcome = co_await rt::withCheckedContinuation<SessionOutcome>(body, "first(timeout:onTimeout:onAbandon:_:)");
    if (wake) wake->cancel();
    session->close();
    if (outcome.failure) co_return ProbeStep::failed(ProxyProber::protocolFailureText(outcome.failure));
    const auto replyID = reachability::dnsReplyID(*outcome.datagram);
    if (!replyID || *replyID != id) co_return ProbeStep::failed("unexpected response");
    co_return ProbeStep::okMillis(prober.millisSince(start));
}

} // namespace muvelo::sessionprobe
