#include "extension/tcp/BidirectionalPump.h"

#include "platform/net/ConnectionAwait.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "platform/net/NWError.h"
#include "platform/runtime/Executor.h"
#include "shared/runtime/ResourceCensus.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace muvelo {

namespace {

constexpr std::size_t pumpUpstreamReceiveMaximum = 65536;

struct PumpStopped : std::runtime_error {
    PumpStopped() : std::runtime_error("pump stopped") {}
};

} // namespace

std::shared_ptr<BidirectionalPump> BidirectionalPump::create(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                             std::shared_ptr<platform::net::Connection> upstream,
                                                             std::string bundleID, Bytes prefix,
                                                             platform::runtime::Seconds halfClosedQuiet,
                                                             platform::runtime::Clock& clock,
                                                             std::shared_ptr<PendingFlowRead> pendingFirstRead) {
    return std::shared_ptr<BidirectionalPump>(new BidirectionalPump(std::move(flow), std::move(upstream),
                                                                    std::move(bundleID), std::move(prefix),
                                                                    halfClosedQuiet, clock, std::move(pendingFirstRead)));
}

BidirectionalPump::BidirectionalPump(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                     std::shared_ptr<platform::net::Connection> upstream, std::string bundleID,
                                     Bytes prefix, platform::runtime::Seconds halfClosedQuiet,
                                     platform::runtime::Clock& clock, std::shared_ptr<PendingFlowRead> pendingFirstRead)
    : flow_(std::move(flow)), upstream_(std::move(upstream)), bundleID_(std::move(bundleID)),
      prefix_(std::move(prefix)), halfClosedQuiet_(halfClosedQuiet), clock_(clock),
      pendingFirstRead_(std::move(pendingFirstRead)) {
    ResourceCensus::shared().increment(ResourceCensus::Gauge::tcpPumps);
}

BidirectionalPump::~BidirectionalPump() {
    ResourceCensus::shared().decrement(ResourceCensus::Gauge::tcpPumps);
}

void BidirectionalPump::setHooks(Hooks hooks) {
    std::lock_guard guard(lock_);
    hooks_ = std::move(hooks);
}

void BidirectionalPump::countPrefixSent(std::uint64_t count) {
    std::lock_guard guard(lock_);
    ending_.bytesSentUpstream += count;
}

void BidirectionalPump::setAppWriteStallLimit(platform::runtime::Seconds limit) {
    std::lock_guard guard(lock_);
    appWriteStall_ = limit;
}

std::shared_ptr<platform::runtime::ScheduledWake> BidirectionalPump::armAppWriteStall() {
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    platform::runtime::Seconds limit;
    {
        std::lock_guard guard(lock_);
        limit = appWriteStall_;
    }
    return clock_.schedule(platform::runtime::ClockKind::uptime,
                           clock_.deadlineAfter(platform::runtime::ClockKind::uptime, limit),
                           platform::runtime::Executor::shared().executor(), [weak] {
                               if (auto pump = weak.lock()) {
                                   pump->giveUp("the app stopped reading");
                               }
                           });
}

void BidirectionalPump::recordEnd(Side side) {
    bool both = false;
    {
        std::lock_guard guard(lock_);
        if (ending_.failedSide || ending_.abortCause) {
            return;
        }
        (side == Side::app ? ending_.appEnded : ending_.upstreamEnded) = true;
        if (!ending_.firstToEnd) {
            ending_.firstToEnd = side;
        }
        both = ending_.appEnded && ending_.upstreamEnded;
    }
    if (!both) {
        armQuietTimer();
    }
}

void BidirectionalPump::fail(Side side, std::string cause) {
    {
        std::lock_guard guard(lock_);
        if (ending_.failedSide || ending_.abortCause || (ending_.appEnded && ending_.upstreamEnded)) {
            return;
        }
        ending_.failedSide = side;
        ending_.abortCause = std::move(cause);
        if (!ending_.firstToEnd) {
            ending_.firstToEnd = side;
        }
    }
    gate_.stop(std::make_exception_ptr(PumpStopped()));
}

void BidirectionalPump::giveUp(std::string reason) {
    {
        std::lock_guard guard(lock_);
        if (!running_ || ending_.abortCause || (ending_.appEnded && ending_.upstreamEnded)) {
            return;
        }
        ending_.abortCause = "given up: " + reason;
    }
    gate_.stop(std::make_exception_ptr(PumpStopped()));
}

// A half-closed relay ends when the open direction stays quiet this long, so that a peer that
// never ends its stream cannot hold the relay for ever.
void BidirectionalPump::armQuietTimer() {
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    std::uint64_t seen = 0;
    {
        std::lock_guard guard(lock_);
        if (done_) {
            return;
        }
        seen = activity_;
        if (quietWake_) {
            quietWake_->cancel();
        }
    }
    auto wake = clock_.schedule(platform::runtime::ClockKind::uptime,
                                clock_.deadlineAfter(platform::runtime::ClockKind::uptime, halfClosedQuiet_),
                                platform::runtime::Executor::shared().executor(), [weak, seen] {
                                    auto pump = weak.lock();
                                    if (!pump) {
                                        return;
                                    }
                                    bool quiet = false;
                                    {
                                        std::lock_guard guard(pump->lock_);
                                        quiet = pump->activity_ == seen;
                                    }
                                    if (quiet) {
                                        pump->giveUp("half-closed relay quiet");
                                    } else {
                                        pump->armQuietTimer();
                                    }
                                });
    std::lock_guard guard(lock_);
    if (done_) {
        wake->cancel();
        return;
    }
    quietWake_ = std::move(wake);
}

asio::awaitable<void> BidirectionalPump::appToUpstream() {
    try {
        if (!prefix_.empty()) {
            const auto count = prefix_.size();
            auto sendPrefix = [this](GatedContinuation<bool> c) {
                upstream_->send(std::move(prefix_), platform::net::ContentContext::defaultMessage, true,
                                [c](std::optional<platform::net::NWError> error) {
                                    if (error) c.resume(std::make_exception_ptr(platform::net::NWErrorException(*error)));
                                    else c.resume(true);
                                });
            };
            co_await gate_.wait<bool>(sendPrefix);
            std::lock_guard guard(lock_);
            ending_.bytesSentUpstream += count;
        }
        for (;;) {
            auto read = [this](GatedContinuation<Bytes> c) {
                if (auto pending = std::exchange(pendingFirstRead_, nullptr)) {
                    auto hand = [c](PendingFlowRead::Result result) {
                        if (auto* error = std::get_if<platform::provider::ProviderError>(&result)) {
                            c.resume(std::make_exception_ptr(*error));
                        } else {
                            c.resume(std::move(std::get<Bytes>(result)));
                        }
                    };
                    if (auto ready = pending->take(hand)) {
                        hand(std::move(*ready));
                    }
                    return;
                }
                flow_->readData([c](std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
                    if (error) c.resume(std::make_exception_ptr(*error));
                    else c.resume(data ? std::move(*data) : Bytes{});
                });
            };
            Bytes data = co_await gate_.wait<Bytes>(read);
            const bool end = data.empty();
            const auto count = data.size();
            if (!end) {
                std::function<void(const Bytes&)> first;
                {
                    std::lock_guard guard(lock_);
                    first = std::exchange(hooks_.onFirstData, nullptr);
                }
                if (first) {
                    first(data);
                }
            }
            auto send = [this, &data, end](GatedContinuation<bool> c) {
                // The app's end of stream goes upstream as a half-close; the other direction goes on.
                upstream_->send(end ? std::nullopt : std::optional<Bytes>(std::move(data)),
                                end ? platform::net::ContentContext::finalMessage
                                    : platform::net::ContentContext::defaultMessage,
                                true, [c](std::optional<platform::net::NWError> error) {
                                    if (error) c.resume(std::make_exception_ptr(platform::net::NWErrorException(*error)));
                                    else c.resume(true);
                                });
            };
            co_await gate_.wait<bool>(send);
            if (end) {
                recordEnd(Side::app);
                co_return;
            }
            std::lock_guard guard(lock_);
            ending_.bytesSentUpstream += count;
            ++activity_;
        }
    } catch (const PumpStopped&) {
    } catch (const platform::provider::ProviderError& error) {
        fail(Side::app, std::string("app: ") + error.what());
    } catch (const std::exception& error) {
        fail(Side::upstream, std::string("upstream: ") + error.what());
    }
}

asio::awaitable<void> BidirectionalPump::upstreamToApp() {
    try {
        for (;;) {
            auto receive = [this](GatedContinuation<platform::net::ReceivedContent> c) {
                upstream_->receive(1, pumpUpstreamReceiveMaximum,
                                   [c](std::optional<Bytes> data, std::optional<platform::net::ContentContext> context,
                                       bool isComplete, std::optional<platform::net::NWError> error) {
                                       if (error) c.resume(std::make_exception_ptr(platform::net::NWErrorException(*error)));
                                       else c.resume(platform::net::ReceivedContent{std::move(data), context, isComplete});
                                   });
            };
            auto received = co_await gate_.wait<platform::net::ReceivedContent>(receive);
            const bool hasData = received.data && !received.data->empty();
            if (!hasData && !received.isComplete) {
                throw std::runtime_error("Unexpected empty read from upstream (no data, not complete, no error)");
            }
            if (hasData) {
                const auto count = received.data->size();
                std::function<void(const Bytes&)> first;
                {
                    std::lock_guard guard(lock_);
                    first = std::exchange(hooks_.onUpstreamFirstData, nullptr);
                }
                if (first) {
                    first(*received.data);
                }
                auto stall = armAppWriteStall();
                auto write = [this, &received](GatedContinuation<bool> c) {
                    flow_->write(std::move(*received.data), [c](std::optional<platform::provider::ProviderError> error) {
                        if (error) c.resume(std::make_exception_ptr(*error));
                        else c.resume(true);
                    });
                };
                try {
                    co_await gate_.wait<bool>(write);
                } catch (...) {
                    stall->cancel();
                    throw;
                }
                stall->cancel();
                std::lock_guard guard(lock_);
                ending_.bytesSentToApp += count;
                ++activity_;
            }
            if (received.isComplete) {
                // The app reads the end of the stream; what it still sends goes out.
                flow_->closeWrite(std::nullopt);
                recordEnd(Side::upstream);
                co_return;
            }
        }
    } catch (const PumpStopped&) {
    } catch (const platform::provider::ProviderError& error) {
        fail(Side::app, std::string("app: ") + error.what());
    } catch (const std::exception& error) {
        fail(Side::upstream, std::string("upstream: ") + error.what());
    }
}

asio::awaitable<BidirectionalPump::Ending> BidirectionalPump::run() {
    {
        std::lock_guard guard(lock_);
        if (running_) {
            co_return ending_;
        }
        running_ = true;
    }
    auto self = shared_from_this();
    startedAt_ = std::chrono::steady_clock::now();
    ResourceCensus::shared().increment(ResourceCensus::Gauge::tcpPumpsRunning);
    PubLog::flow().infoStartingBidirectionalPump(bundleID_);
    auto executor = co_await asio::this_coro::executor;
    auto up = platform::runtime::Task<void>::spawn(executor, [self]() { return self->appToUpstream(); });
    auto down = platform::runtime::Task<void>::spawn(executor, [self]() { return self->upstreamToApp(); });
    co_await up.value();
    co_await down.value();

    Ending ending;
    std::shared_ptr<platform::runtime::ScheduledWake> wake;
    {
        std::lock_guard guard(lock_);
        ending = ending_;
        done_ = true;
        wake = std::exchange(quietWake_, nullptr);
    }
    if (wake) {
        wake->cancel();
    }
    upstream_->cancel();
    if (ending.cleanEnd()) {
        flow_->closeRead(std::nullopt);
        flow_->closeWrite(std::nullopt);
    } else {
        // An aborted relay must not look like a clean end to the app: its connection is reset.
        const auto error = platform::provider::ProviderError::posix(ECONNABORTED);
        flow_->closeRead(error);
        flow_->closeWrite(error);
    }
    const std::string summary = ending.cleanEnd() ? std::string("both streams ended")
                                                  : ending.abortCause.value_or("unknown");
    PubLog::flow().infoPumpStopped(bundleID_, [&summary] { return summary; }, ending.bytesSentUpstream);

    Hooks hooks;
    {
        std::lock_guard guard(lock_);
        hooks = std::exchange(hooks_, Hooks{});
    }
    const bool upstreamFirst = ending.firstToEnd == Side::upstream;
    if (hooks.onUpstreamClosedWithoutData && upstreamFirst && ending.bytesSentUpstream > 0 &&
        ending.bytesSentToApp == 0 && !TCPConnectionRegistry::shared().isTearingDown()) {
        ZeroDataClose report;
        report.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
        report.cause = ending.abortCause.value_or(ending.failedSide ? "failure" : "upstream end of stream");
        report.bytesSent = ending.bytesSentUpstream;
        report.livePumps = static_cast<long>(ResourceCensus::shared().value(ResourceCensus::Gauge::tcpPumpsRunning));
        hooks.onUpstreamClosedWithoutData(report);
    }
    ResourceCensus::shared().decrement(ResourceCensus::Gauge::tcpPumpsRunning);
    if (hooks.onFinished) {
        hooks.onFinished(ending);
    }
    co_return ending;
}

} // namespace muvelo
