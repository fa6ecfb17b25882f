#include "app/reachability/ProbeIO.h"

#include "app/reachability/ProbeRecords.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "shared/runtime/ResumeGate.h"

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {
std::exception_ptr probeFailure(const char* message) { return std::make_exception_ptr(ProbeError(message)); }

// Holds the deadline's wake so that the call can withdraw it once it has its answer.
struct ProbeDeadline {
    std::shared_ptr<rt::ScheduledWake> wake;
    void cancel() const {
        if (wake) wake->cancel();
    }
};
} // namespace

ProbeIO::ProbeIO(double ioTimeout, rt::Clock& clock, asio::any_io_executor timers)
    : ioTimeout_(ioTimeout), clock_(clock), timers_(std::move(timers)) {}

std::exception_ptr ProbeIO::networkFailure(const net::NWError& error) {
    if (error.domain == net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(error.code))
        return std::make_exception_ptr(ServerTLSAlert(error.code));
    return std::make_exception_ptr(ProbeError(error.readableText()));
}

asio::awaitable<void> ProbeIO::waitUntilReady(std::shared_ptr<net::Connection> connection, double timeout) const {
    rt::SerialQueue queue("com.ravik.Muvelo.reachability", timers_, clock_);
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline = [](std::optional<net::NWError>) {
        return probeFailure("timeout");
    };
    std::function<std::exception_ptr()> onCancel = [] { return probeFailure("cancelled"); };
    auto settle = [](const net::ConnectionState& state)
        -> std::optional<ConnectionReadiness::Settlement<net::NWError>> {
        using K = net::ConnectionState::Kind;
        using S = ConnectionReadiness::Settlement<net::NWError>;
        switch (state.kind) {
        case K::ready: return S::ready();
        case K::failed:
            return S::failure(std::make_exception_ptr(
                ProbeError(state.error.value_or(net::NWError::posix(ECONNABORTED)).readableText())));
        case K::cancelled: return S::failure(probeFailure("cancelled"));
        default: return std::nullopt;
        }
    };
    const double limit = timeout > 0 ? timeout : 0;
    co_await ConnectionReadiness::wait<net::NWError>(std::move(connection), queue, rt::Seconds(limit),
                                                     std::move(onDeadline), std::move(onCancel), std::move(settle));
}

asio::awaitable<void> ProbeIO::send(Bytes bytes, std::shared_ptr<net::Connection> connection) const {
    auto gate = std::make_shared<ResumeGate>();
    ProbeDeadline deadline;
    auto body = [&](rt::Continuation<void> waiter) {
        GatedContinuation<void> gated(std::move(waiter), gate);
        deadline.wake = clock_.schedule(rt::ClockKind::continuous,
                                        clock_.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(ioTimeout_)),
                                        timers_, [gated] { gated.resume(probeFailure("timeout")); });
        connection->send(std::move(bytes), net::ContentContext::defaultMessage, true,
                         [gated](std::optional<net::NWError> error) {
                             if (error) gated.resume(networkFailure(*error));
                             else gated.resume();
                         });
    };
    std::exception_ptr failure;
    try {
        co_await rt::withCheckedContinuation<void>(body, "ProxyProber.send");
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.cancel();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<Bytes> ProbeIO::receive(std::shared_ptr<net::Connection> connection, std::size_t minimum,
                                        std::optional<double> timeout) const {
    const double limit = timeout.value_or(ioTimeout_);
    auto gate = std::make_shared<ResumeGate>();
    ProbeDeadline deadline;
    auto body = [&](rt::Continuation<Bytes> waiter) {
        GatedContinuation<Bytes> gated(std::move(waiter), gate);
        deadline.wake = clock_.schedule(rt::ClockKind::continuous,
                                        clock_.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(limit)), timers_,
                                        [gated] { gated.resume(probeFailure("timeout")); });
        connection->receive(std::max<std::size_t>(minimum, 1), maximumRead,
                            [gated](std::optional<Bytes> data, std::optional<net::ContentContext>, bool,
                                    std::optional<net::NWError> error) {
                                if (error) gated.resume(networkFailure(*error));
                                else if (data && !data->empty()) gated.resume(std::move(*data));
                                else gated.resume(probeFailure("no data"));
                            });
    };
    std::exception_ptr failure;
    Bytes received;
    try {
        received = co_await rt::withCheckedContinuation<Bytes>(body, "ProxyProber.receive");
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.cancel();
    if (failure) std::rethrow_exception(failure);
    co_return received;
}

} // namespace muvelo
