#include "extension/tcp/BidirectionalPump.h"

#include "extension/tcp/detail/BidirectionalPumpParts.h"
#include "platform/net/NWError.h"
#include "shared/logging/PubLog.h"
#include "shared/network/ServerTLSAlert.h"

#include <algorithm>
#include <utility>

// The copied legs: each a chain of completions on the queue, over the app's flow or over the
// connection it handed over.

namespace muvelo {

namespace {

// A copied leg's budget grows by a chunk with every full chunk read (a stream), up to the most; a
// short chunk (the source paused) drops it back to the least.
std::size_t nextLegBudget(std::size_t budget, std::size_t chunk) {
    return chunk >= pumpUpstreamReceiveMaximum ? std::min(budget + chunk, pumpLegBudgetMost) : pumpLegBudgetLeast;
}

} // namespace

// App to upstream: the prefix, then read, send, read... until the app's end of stream has gone
// upstream as a half-close; the other direction goes on. After the prefix, the next read starts as
// soon as a chunk is handed over, while the bytes under way are within the budget: the connection
// sends in order, so the end still goes last.
void BidirectionalPump::startAppToUpstream() {
    if (prefix_.empty()) {
        readApp();
        return;
    }
    const auto count = prefix_.size();
    sendUpstream(std::exchange(prefix_, Bytes()), count);
}

// The app leg's send, then its next read; no content: the app's end of stream, passed on as a
// half-close, after which the other direction goes on alone. A prefix counts once it was sent (the
// app's own chunks count as they are handed over).
void BidirectionalPump::sendUpstream(std::optional<Bytes> content, std::uint64_t prefix) {
    if (!legWaits(Side::app)) {
        return;
    }
    const bool end = !content;
    appEndSent_ = appEndSent_ || end;
    const std::size_t size = content ? content->size() : 0;
    upstreamBytesAhead_ += size;
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    upstream_->send(std::move(content),
                    end ? platform::net::ContentContext::finalMessage : platform::net::ContentContext::defaultMessage,
                    true, [weak, end, prefix, size](std::optional<platform::net::NWError> error) {
                        if (auto pump = weak.lock()) {
                            pump->onQueue([pump, end, prefix, size, error] { pump->upstreamSent(end, prefix, size, error); });
                        }
                    });
    if (prefix == 0) {
        readAppAhead();
    }
}

void BidirectionalPump::readAppAhead() {
    if (!appReading_ && !appEndSent_ && upstreamBytesAhead_ < upstreamBudget_) {
        readApp();
    }
}

void BidirectionalPump::upstreamSent(bool end, std::uint64_t prefix, std::size_t size,
                                     const std::optional<platform::net::NWError>& error) {
    if (!legResumes(Side::app)) {
        return;
    }
    upstreamBytesAhead_ -= size;
    if (error) {
        failLeg(Side::app, Side::upstream,
                failureCause(Side::upstream, true, platform::net::NWErrorException(*error).what()));
        return;
    }
    if (prefix > 0) {
        meterUpstream(prefix);
        sentUpstream_ += prefix;
    }
    if (end) {
        recordEnd(Side::app);
        legOver(Side::app);
    } else {
        readAppAhead();
    }
}

void BidirectionalPump::readApp() {
    if (!legWaits(Side::app)) {
        return;
    }
    appReading_ = true;
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    auto firstRead = std::move(firstRead_);
    if (firstRead && firstRead->result) {
        appRead(std::move(*firstRead->result));
        return;
    }
    if (auto pending = firstRead ? std::move(firstRead->pending) : nullptr) {
        // The probe's read completes on the flow's own queue: its result goes on from the relay's.
        auto hand = [weak, queue = queue_](PendingFlowRead::Result result) {
            queue.async([weak, result = std::move(result)]() mutable {
                if (auto pump = weak.lock()) pump->appRead(std::move(result));
            });
        };
        if (auto ready = pending->take(hand)) {
            appRead(std::move(*ready));
        }
        return;
    }
    if (app_) {
        app_->receive(1, pumpUpstreamReceiveMaximum,
                      [weak](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool isComplete,
                             std::optional<platform::net::NWError> error) {
                          if (auto pump = weak.lock()) {
                              pump->onQueue([pump, data = std::move(data), isComplete, error]() mutable {
                                  pump->appReceived(std::move(data), isComplete, error);
                              });
                          }
                      });
        return;
    }
    // The flow completes on the queue (bound before the legs started).
    flow_->readData([weak](std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
        auto pump = weak.lock();
        if (!pump) {
            return;
        }
        if (error) pump->appRead(std::move(*error));
        else pump->appRead(data ? std::move(*data) : Bytes{});
    });
}

void BidirectionalPump::appRead(PendingFlowRead::Result result) {
    if (!legResumes(Side::app)) {
        return;
    }
    appReading_ = false;
    if (auto* error = std::get_if<platform::provider::ProviderError>(&result)) {
        failLeg(Side::app, Side::app, failureCause(Side::app, false, error->what()));
        return;
    }
    Bytes data = std::get<Bytes>(std::move(result));
    const bool end = data.empty();
    forwardApp(std::move(data), end);
}

void BidirectionalPump::appReceived(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error) {
    if (!legResumes(Side::app)) {
        return;
    }
    appReading_ = false;
    if (error) {
        failLeg(Side::app, Side::app, failureCause(Side::app, false, platform::net::NWErrorException(*error).what()));
        return;
    }
    if ((!data || data->empty()) && !isComplete) {
        failLeg(Side::app, Side::app,
                failureCause(Side::app, false, "Unexpected empty read from the app (no data, not complete, no error)"));
        return;
    }
    forwardApp(data ? std::move(*data) : Bytes(), isComplete);
}

// An end that comes with the last bytes goes after them; no read follows either.
void BidirectionalPump::forwardApp(Bytes data, bool end) {
    const auto count = data.size();
    if (end) {
        noteEnd(Side::app);
    }
    if (count > 0) {
        if (auto first = takeFirstDataHook(Side::app)) {
            try {
                first(data);
            } catch (const std::exception& error) {
                failLeg(Side::app, Side::upstream, failureCause(Side::upstream, true, error.what()));
                return;
            }
        }
        upstreamBudget_ = nextLegBudget(upstreamBudget_, count);
        // Counted once handed to the upstream: a give-up may cut the wait for the send's completion
        // short after the bytes have already gone.
        sentUpstream_ += count;
        ++activity_;
        meterUpstream(count);
        appEndSent_ = appEndSent_ || end;
        sendUpstream(std::move(data));
    }
    if (end) {
        sendUpstream(std::nullopt);
    }
}

// Upstream to app: receive, write, receive... until the upstream's end of stream has reached the
// app; what the app still sends goes out meanwhile. The next receive starts as soon as a chunk is
// handed to the app, while the bytes being written are within the budget; the end goes once the
// writes before it completed.
void BidirectionalPump::receiveUpstream() {
    if (!legWaits(Side::upstream)) {
        return;
    }
    upstreamReceiving_ = true;
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    upstream_->receive(1, pumpUpstreamReceiveMaximum,
                       [weak](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool isComplete,
                              std::optional<platform::net::NWError> error) {
                           if (auto pump = weak.lock()) {
                               pump->onQueue([pump, data = std::move(data), isComplete, error]() mutable {
                                   if (pump->legResumes(Side::upstream)) {
                                       pump->upstreamReceived(std::move(data), isComplete, error);
                                   }
                               });
                           }
                       });
}

void BidirectionalPump::receiveUpstreamAhead() {
    if (!upstreamReceiving_ && !upstreamEndSeen_ && appBytesAhead_ < appBudget_) {
        receiveUpstream();
    }
}

void BidirectionalPump::upstreamReceived(std::optional<Bytes> data, bool isComplete,
                                         std::optional<platform::net::NWError> error) {
    upstreamReceiving_ = false;
    if (error) {
        const platform::net::NWErrorException failure(*error);
        if (auto status = ServerTLSAlert::code(std::make_exception_ptr(failure))) {
            std::int32_t none = 0;
            serverAlert_.compare_exchange_strong(none, *status);
        }
        failLeg(Side::upstream, Side::upstream, failureCause(Side::upstream, false, failure.what()));
        return;
    }
    const bool hasData = data && !data->empty();
    if (!hasData && !isComplete) {
        failLeg(Side::upstream, Side::upstream,
                failureCause(Side::upstream, false, "Unexpected empty read from upstream (no data, not complete, no error)"));
        return;
    }
    if (isComplete) {
        noteEnd(Side::upstream);
        upstreamEndSeen_ = true;
    }
    if (!hasData) {
        if (appBytesAhead_ == 0) upstreamEnded();
        return;
    }
    const auto count = data->size();
    if (auto first = takeFirstDataHook(Side::upstream)) {
        try {
            first(*data);
        } catch (const std::exception& error) {
            failLeg(Side::upstream, Side::upstream, failureCause(Side::upstream, false, error.what()));
            return;
        }
    }
    if (!legWaits(Side::upstream)) {
        return;
    }
    // A wait for the app begins with this write when none was under way; the wake armed for an
    // earlier wait, if any, is moved on when it comes rather than re-armed for every write.
    if (appBytesAhead_ == 0) {
        appWriteWaitSince_ = clock_.now(platform::runtime::ClockKind::uptime);
    }
    if (!writeStall_) {
        writeStall_ = armCopiedAppWriteStall(platform::runtime::addDelay(appWriteWaitSince_, appWriteStall_));
    }
    appBudget_ = nextLegBudget(appBudget_, count);
    appBytesAhead_ += count;
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    if (app_) {
        app_->send(std::move(*data), platform::net::ContentContext::defaultMessage, true,
                   [weak, count](std::optional<platform::net::NWError> error) {
                       if (auto pump = weak.lock()) {
                           std::optional<std::string> failure;
                           if (error) failure = platform::net::NWErrorException(*error).what();
                           pump->onQueue([pump, count, failure = std::move(failure)] { pump->appWritten(count, failure); });
                       }
                   });
    } else {
        flow_->write(std::move(*data), [weak, count](std::optional<platform::provider::ProviderError> error) {
            if (auto pump = weak.lock()) {
                std::optional<std::string> failure;
                if (error) failure = error->what();
                pump->appWritten(count, failure);
            }
        });
    }
    receiveUpstreamAhead();
}

// Writes complete in order: the stall limit runs from the last one that did while others wait.
// A completion only notes the time; the armed wake looks at it when it comes.
void BidirectionalPump::appWritten(std::uint64_t count, const std::optional<std::string>& error) {
    if (!legResumes(Side::upstream) || error) {
        if (auto stall = std::exchange(writeStall_, nullptr)) {
            stall->cancel();
        }
    }
    if (!legResumes(Side::upstream)) {
        return;
    }
    if (error) {
        failLeg(Side::upstream, Side::app, failureCause(Side::app, true, *error));
        return;
    }
    appBytesAhead_ -= count;
    if (appBytesAhead_ > 0) {
        appWriteWaitSince_ = clock_.now(platform::runtime::ClockKind::uptime);
    }
    meterToApp(count);
    countMoved(Side::upstream, count);
    if (appBytesAhead_ == 0 && upstreamEndSeen_) {
        upstreamEnded();
        return;
    }
    receiveUpstreamAhead();
}

void BidirectionalPump::upstreamEnded() {
    // An end that a failed layer caused is no clean end of the destination's stream.
    if (upstreamLayerFailure()) {
        PubLog::flow().debugDeferred([this] { return "[" + bundleID_ + "] Upstream EOF after a layer failed"; });
        failLeg(Side::upstream, Side::upstream, "upstream-layer-failed");
        return;
    }
    // The app reads the end of the stream; what it still sends goes out.
    if (app_) {
        app_->send(std::nullopt, platform::net::ContentContext::finalMessage, true, nullptr);
    } else {
        flow_->closeWrite(std::nullopt);
    }
    recordEnd(Side::upstream);
    legOver(Side::upstream);
}

} // namespace muvelo
