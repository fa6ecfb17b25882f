#include "extension/tcp/BidirectionalPump.h"

#include "extension/tcp/detail/BidirectionalPumpParts.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/NWError.h"
#include "platform/net/Splice.h"

#include <utility>

// The spliced legs: the app's connection taken over from its flow, each direction's first data
// through the relay, then the kernel moves the rest.

namespace muvelo {

namespace {

// An error of one of the pump's connections, with the side it belongs to when the thrower knows it.
struct PumpSideError : std::runtime_error {
    explicit PumpSideError(const platform::net::NWError& error, std::optional<BidirectionalPump::Side> at = std::nullopt)
        : std::runtime_error(platform::net::NWErrorException(error).what()), side(at) {}
    std::optional<BidirectionalPump::Side> side;
};

// Sends `content` (none with `final`: the half-close) on `connection` through the gate.
asio::awaitable<void> sendThroughGate(PumpIOGate& gate, platform::net::Connection& connection,
                                      std::optional<Bytes> content, bool final,
                                      std::optional<BidirectionalPump::Side> side = std::nullopt) {
    auto send = [&connection, &content, final, side](GatedContinuation<bool> c) {
        connection.send(std::move(content),
                        final ? platform::net::ContentContext::finalMessage : platform::net::ContentContext::defaultMessage,
                        true, [c, side](std::optional<platform::net::NWError> error) {
                            if (error) c.resume(std::make_exception_ptr(PumpSideError(*error, side)));
                            else c.resume(true);
                        });
    };
    co_await gate.wait<bool>(send);
}

} // namespace

asio::awaitable<void> BidirectionalPump::finishPendingRead() {
    auto pending = std::exchange(firstRead_->pending, nullptr);
    auto wait = [&pending](GatedContinuation<PendingFlowRead::Result> c) {
        auto hand = [c](PendingFlowRead::Result result) { c.resume(std::move(result)); };
        if (auto ready = pending->take(hand)) {
            hand(std::move(*ready));
        }
    };
    try {
        auto result = co_await gate().wait<PendingFlowRead::Result>(wait);
        firstRead_->result = std::move(result);
    } catch (const PumpStopped&) {
    }
}

// They come after a probe's read, as they would have on the copy path.
void BidirectionalPump::keepHeldBytes(Bytes held) {
    if (held.empty()) {
        return;
    }
    if (!firstRead_) {
        firstRead_ = std::make_unique<FirstRead>();
    }
    if (!firstRead_->result) {
        firstRead_->result = std::move(held);
        return;
    }
    auto& before = std::get<Bytes>(*firstRead_->result);
    before.insert(before.end(), held.begin(), held.end());
}

// Also for an upstream the kernel cannot splice into: the copied legs then move the app's bytes on
// its connection, with no hop through the flow's own I/O per chunk.
asio::awaitable<std::shared_ptr<platform::net::Connection>> BidirectionalPump::takeAppConnection() {
    if (upstream_->state().kind != platform::net::ConnectionState::Kind::ready) {
        co_return nullptr;
    }
    // A read a probe left outstanding is finished first: its bytes go on before the splice. An end
    // or an error there is the copy path's to handle.
    if (firstRead_ && firstRead_->pending) {
        co_await finishPendingRead();
    }
    if (firstRead_ && firstRead_->result) {
        const auto* bytes = std::get_if<Bytes>(&*firstRead_->result);
        if (!bytes || bytes->empty()) {
            co_return nullptr;
        }
    }
    if (abortedNow()) {
        co_return nullptr;
    }
    // The flow's socket is handed over on the relay's loop and joins it there: both connections of
    // the splice then share one thread, and the splice needs no descriptor of its own for the sink.
    bindFlowToQueue();
    using Taken = platform::provider::TakenConnection;
    auto take = [this](GatedContinuation<Taken> c) {
        flow_->takeConnection([c](Taken taken) { c.resume(std::move(taken)); });
    };
    Taken taken = co_await withGatedThrowingContinuation<Taken>(take);
    keepHeldBytes(std::move(taken.held));
    auto connection = std::move(taken.connection);
    if (!connection) {
        co_return nullptr;
    }
    // Copied, its completions come on the relay's own queue, where they run at once.
    const platform::runtime::SerialQueue startOn = platform::net::isSpliceable(*upstream_)
                                                       ? connection->makeSameThreadQueue("com.ravik.Muvelo.pump-app")
                                                       : queue_;
    auto started = [&connection, &startOn](GatedContinuation<bool> c) {
        connection->setStateUpdateHandler([c](platform::net::ConnectionState state) {
            using Kind = platform::net::ConnectionState::Kind;
            if (state.kind == Kind::ready) c.resume(true);
            else if (state.kind == Kind::failed || state.kind == Kind::cancelled) c.resume(false);
        });
        connection->start(startOn);
    };
    // A taken socket that did not come up still is the app's: the relay over it fails and resets it.
    co_await withGatedThrowingContinuation<bool>(started);
    connection->setStateUpdateHandler({});
    co_return connection;
}

// What goes before a direction's own bytes: toward the upstream the prefix and a probe's first chunk
// (which the first-data hook sees). A coroutine only while it sends: its frame is gone before the
// first data's wait.
asio::awaitable<bool> BidirectionalPump::relayLeadingData(Side from) {
    try {
        if (from == Side::app && !prefix_.empty()) {
            const auto count = prefix_.size();
            co_await sendThroughGate(gate(), *upstream_, std::exchange(prefix_, Bytes()), false, Side::upstream);
            meterUpstream(count);
            sentUpstream_ += count;
        }
        if (from == Side::app && firstRead_ && firstRead_->result) {
            Bytes chunk = std::get<Bytes>(std::move(*firstRead_->result));
            firstRead_.reset();
            if (auto hook = takeFirstDataHook(Side::app)) {
                hook(chunk);
            }
            const auto count = chunk.size();
            co_await sendThroughGate(gate(), *upstream_, std::move(chunk), false, Side::upstream);
            countMoved(from, count);
            meterUpstream(count);
        }
    } catch (const PumpStopped&) {
        co_return false;
    } catch (const PumpSideError& error) {
        fail(error.side.value_or(from), failureCause(error.side.value_or(from), error.side.has_value(), error.what()));
        co_return false;
    } catch (const std::exception& error) {
        fail(from, failureCause(from, false, error.what()));
        co_return false;
    }
    co_return true;
}

bool BidirectionalPump::hasLeadingData(Side from) const {
    return from == Side::app && (!prefix_.empty() || (firstRead_ && firstRead_->result));
}

// A first-data hook sees its direction's first chunk here; the kernel moves everything after it.
// The wait for that chunk is a plain receive, as the copied legs' are: an idle relay keeps no frame
// for it, only the receive's completion.
void BidirectionalPump::receiveFirstData(Side from) {
    if (!hasFirstDataHook(from)) {
        if (abortedNow()) legOver(from);
        else spliceLeg(from);
        return;
    }
    if (!legWaits(from)) {
        return;
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    auto& source = from == Side::app ? app_ : upstream_;
    source->receive(1, pumpUpstreamReceiveMaximum,
                    [weak, from](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool isComplete,
                                 std::optional<platform::net::NWError> error) {
                        if (auto pump = weak.lock()) {
                            pump->onQueue([pump, from, data = std::move(data), isComplete, error]() mutable {
                                if (pump->legResumes(from)) {
                                    pump->firstDataReceived(from, std::move(data), isComplete, error);
                                }
                            });
                        }
                    });
}

void BidirectionalPump::firstDataReceived(Side from, std::optional<Bytes> data, bool isComplete,
                                          const std::optional<platform::net::NWError>& error) {
    auto first = takeFirstDataHook(from);
    if (error) {
        failLeg(from, from, failureCause(from, false, platform::net::NWErrorException(*error).what()));
        return;
    }
    const bool hasData = data && !data->empty();
    if (!hasData && !isComplete) {
        failLeg(from, from, failureCause(from, false, "Unexpected empty read (no data, not complete, no error)"));
        return;
    }
    if (isComplete) {
        noteEnd(from);
    }
    if (hasData) {
        try {
            first(*data);
        } catch (const std::exception& failure) {
            failLeg(from, from, failureCause(from, false, failure.what()));
            return;
        }
    }
    ++gateUsers_;
    asio::co_spawn(queue_.executor(), passFirstData(from, hasData ? std::move(data) : std::nullopt, isComplete),
                   [self = shared_from_this(), from](std::exception_ptr failure, bool goOn) {
                       self->gateUserDone();
                       self->afterFirstData(from, failure, goOn);
                   });
}

// The first chunk on to the sink, and the end when it came with it.
asio::awaitable<bool> BidirectionalPump::passFirstData(Side from, std::optional<Bytes> data, bool end) {
    const Side to = from == Side::app ? Side::upstream : Side::app;
    auto& sink = from == Side::app ? upstream_ : app_;
    try {
        if (data) {
            const auto count = data->size();
            co_await sendThroughGate(gate(), *sink, std::move(data), false, to);
            countMoved(from, count);
            if (from == Side::app) meterUpstream(count);
            else meterToApp(count);
        }
        if (end) {
            recordEnd(from);
            co_await sendThroughGate(gate(), *sink, std::nullopt, true, to);
            co_return false;
        }
    } catch (const PumpStopped&) {
        co_return false;
    } catch (const PumpSideError& error) {
        // A side named by the error is the one a send went to.
        fail(error.side.value_or(from), failureCause(error.side.value_or(from), error.side.has_value(), error.what()));
        co_return false;
    } catch (const std::exception& error) {
        fail(from, failureCause(from, false, error.what()));
        co_return false;
    }
    co_return !abortedNow();
}

void BidirectionalPump::afterFirstData(Side from, std::exception_ptr error, bool goOn) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            fail(from, failureCause(from, false, failure.what()));
        } catch (...) {
            fail(from, failureCause(from, false, "relay failed"));
        }
    }
    if (goOn && !error) receiveFirstData(from);
    else legOver(from);
}

// The kernel moves one direction's bytes from here on. Not a stoppable wait: the splice always
// completes, also when the connections are cancelled, and brings the count of what it moved. Its
// completion comes after the half-close went on, while the two directions may run on two loops:
// the other direction's end, an answer to that half-close, can be completed first. The order is
// taken from the source's own end instead, seen on the relay's thread before it is passed on. The
// relay's run keeps the pump until both legs are over.
void BidirectionalPump::spliceLeg(Side from) {
    using platform::net::NWError;
    std::shared_ptr<platform::net::Connection> source = from == Side::app ? app_ : upstream_;
    std::shared_ptr<platform::net::Connection> sink = from == Side::app ? upstream_ : app_;
    platform::net::spliceRelay(
        source, sink, queue_,
        [this, from](std::uint64_t bytes, std::optional<NWError> error) {
            if (!error) {
                countMoved(from, bytes);
                recordEnd(from);
            } else {
                spliceFailed(from, SpliceMoved{bytes, error});
            }
            legOver(from);
        },
        // Queued ahead of the half-close it comes before, and so ahead of any answer to it.
        [self = shared_from_this(), from] { self->onQueue([self, from] { self->noteEnd(from); }); },
        // The meter takes spliced bytes as the kernel moves them, not all at the end. Told on the
        // relay's queue (the splice runs there when both connections share its loop), each ahead of
        // the completion that follows it.
        [self = shared_from_this(), from](std::uint64_t movedNow, bool waitsForSink) {
            self->onQueue([self, from, movedNow, waitsForSink] {
                if (from == Side::app) self->meterUpstream(movedNow);
                else self->splicedToApp(movedNow, waitsForSink);
            });
        });
}

void BidirectionalPump::spliceFailed(Side from, const SpliceMoved& moved) {
    using Kind = platform::net::ConnectionState::Kind;
    const Side to = from == Side::app ? Side::upstream : Side::app;
    countMoved(from, moved.bytes);
    std::shared_ptr<platform::net::Connection> source = from == Side::app ? app_ : upstream_;
    std::shared_ptr<platform::net::Connection> sink = from == Side::app ? upstream_ : app_;
    const auto sourceState = source->state().kind;
    const auto sinkState = sink->state().kind;
    Side failed = to;
    if (sourceState == Kind::failed || (sourceState == Kind::cancelled && sinkState != Kind::failed)) {
        failed = from;
    }
    fail(failed, failureCause(failed, failed == to, platform::net::NWErrorException(*moved.error).what()));
}

} // namespace muvelo
