/*
 * Turns the callback sends and receives of a connection into awaitable calls with a deadline, and
 * sorts their failures into the errors of a latency test. Each call arms a timer and then asks the
 * platform; both resume the same gated continuation, and the completion cancels the timer. A reset
 * or broken pipe counts as a missing reply, whether it is met here or buried in an opening's
 * error.
 */
#include "app/testing/latency/TimedIO.h"

#include "app/testing/latency/LatencyError.h"
#include "platform/runtime/Executor.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/runtime/ResumeGate.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace muvelo::latency {

namespace rt = platform::runtime;
namespace net = platform::net;

namespace {

// The deadline of one call: armed before the platform is asked, cancelled once the call has ended so
// that a settled call holds no timer.
template <class T>
std::shared_ptr<rt::ScheduledWake> armDeadline(const GatedContinuation<T>& continuation, double timeout, Clock& clock) {
    // The timeout is in seconds from now. When it passes, the waiting coroutine is resumed with an
    // error, but the platform's call is not cancelled here.
    return clock.schedule(rt::ClockKind::continuous, clock.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(timeout)),
                          rt::Executor::shared().executor(), [continuation] {
                              continuation.resume(std::make_exception_ptr(LatencyError::of(LatencyError::Case::readTimedOut)));
                          });
}

} // namespace

namespace {

// A name the platform does not know gives -1 in place of a code.
const std::int32_t resetCode = net::posixErrorCode("ECONNRESET").value_or(-1);
const std::int32_t brokenPipeCode = net::posixErrorCode("EPIPE").value_or(-1);

// The opening's errors keep only the text of the network error under them.
bool isHangUpText(const std::string& text) {
    // Built once, by readableText itself, so that the wording matches the stored one. The whole
    // text must be equal: a prefix added to it would defeat the match.
    static const std::string reset = net::NWError::posix(resetCode).readableText();
    static const std::string brokenPipe = net::NWError::posix(brokenPipeCode).readableText();
    return text == reset || text == brokenPipe;
}

} // namespace

std::exception_ptr mappedNetworkError(const net::NWError& error) {
    // A TLS status that is not a known alert falls through and ends as linkFailed with its text.
    if (error.domain == net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(error.code))
        return std::make_exception_ptr(ServerTLSAlert(error.code));
    // The connection was open: a server that resets it has hung up on the request, which says nothing
    // of its address or port.
    if (error.isPOSIX(resetCode) || error.isPOSIX(brokenPipeCode))
        return std::make_exception_ptr(LatencyError::of(LatencyError::Case::noReply));
    return std::make_exception_ptr(LatencyError::linkFailed(error.readableText()));
}

// Rethrows the error to learn its type, so it must not be null. Whatever is not recognised as a
// hang-up comes back as the same exception, with type and text kept.
std::exception_ptr hangUpAsNoReply(std::exception_ptr error) {
    // A connect is refused, never reset: a reset or a broken pipe comes from a server that took the
    // connection, whether it hung up in the TLS handshake or in the CONNECT.
    try {
        std::rethrow_exception(error);
    } catch (const ProxyTransportConnectionError& e) {
        const auto* failed = std::get_if<ProxyTransportConnectionError::ConnectionFailed>(&e.errorCase());
        if (failed && isHangUpText(failed->text)) return std::make_exception_ptr(LatencyError::of(LatencyError::Case::noReply));
    } catch (const HTTPProxyError& e) {
        if (e.errorCase() == HTTPProxyError::Case::linkFailed && isHangUpText(e.text()))
            return std::make_exception_ptr(LatencyError::of(LatencyError::Case::noReply));
    } catch (...) {
    }
    return error;
}

// Returns the instant before the send, not that of its completion: begun at 10.000 s and completed
// at 10.020 s, it gives 10.000 s, so a time measured from it includes the sending.
asio::awaitable<ContinuousInstant> send(Bytes data, net::Connection& connection, double timeout, Clock& clock) {
    auto begin = [&](GatedContinuation<ContinuousInstant> continuation) {
        const ContinuousInstant before = clock.continuousNow();
        auto deadline = armDeadline(continuation, timeout, clock);
        connection.send(std::move(data), net::ContentContext::defaultMessage, true,
                        [continuation, deadline, before](std::optional<net::NWError> error) {
                            deadline->cancel();
                            if (error) continuation.resume(mappedNetworkError(*error));
                            else continuation.resume(before);
                        });
    };
    co_return co_await withGatedThrowingContinuation<ContinuousInstant>(begin);
}

asio::awaitable<URLTestExchange::Received> receiveOnce(net::Connection& connection, std::size_t minLength, double timeout,
                                                       Clock& clock) {
    // A minimum of 0 becomes 1, and one above readLimit is cut to it, since the read could not
    // hold more.
    const std::size_t minimum = std::clamp<std::size_t>(minLength, 1, readLimit);
    auto begin = [&](GatedContinuation<URLTestExchange::Received> continuation) {
        auto deadline = armDeadline(continuation, timeout, clock);
        // Captured as a pointer, so the clock is not copied; it must outlive the completion, even
        // one that comes after the deadline.
        Clock* reading = &clock;
        connection.receive(minimum, readLimit,
                           [continuation, deadline, reading](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                             bool, std::optional<net::NWError> error) {
                               // Taken before any other work, so that the arrival time does not
                               // include it.
                               const ContinuousInstant at = reading->continuousNow();
                               deadline->cancel();
                               // An error wins over data delivered with it. An end without bytes
                               // is a missing reply too.
                               if (error) continuation.resume(mappedNetworkError(*error));
                               else if (data && !data->empty()) continuation.resume(URLTestExchange::Received{std::move(*data), at});
                               else continuation.resume(std::make_exception_ptr(LatencyError::of(LatencyError::Case::noReply)));
                           });
    };
    co_return co_await withGatedThrowingContinuation<URLTestExchange::Received>(begin);
}

// May return more than `count` bytes, or fewer when the peer ends early, so the caller has to
// check the size. Each read gets its own stepTimeout. A failure of the first read passes through,
// noReply included.
asio::awaitable<Bytes> receiveAtLeast(net::Connection& connection, std::size_t count, Clock& clock) {
    count = std::min(count, readLimit);
    URLTestExchange::Received first = co_await receiveOnce(connection, count, stepTimeout, clock);
    Bytes held = std::move(first.bytes);
    while (held.size() < count) {
        std::optional<URLTestExchange::Received> more;
        try {
            // Asks for what is still missing: with a count of 10 and 4 bytes held, the minimum is
            // 6; if 8 arrive, 12 are returned.
            more = co_await receiveOnce(connection, count - held.size(), stepTimeout, clock);
        } catch (const LatencyError& error) {
            // With bytes already held, noReply ends the loop and they are returned; a timeout or
            // another failure is thrown on and they are lost.
            if (error.errorCase() != LatencyError::Case::noReply) throw;
        }
        if (!more) break;
        held.insert(held.end(), more->bytes.begin(), more->bytes.end());
    }
    co_return held;
}

} // namespace muvelo::latency
