/*
 * Passes datagrams from the thread that receives them to a reader that takes them through a
 * callback, with all state under one mutex. A read takes the whole queue or parks its callback in
 * pending_, which the next delivery or any way of finishing takes out again. So a read is parked
 * only while the queue is empty. Callbacks run after the lock is dropped, which lets them start
 * the next read from inside themselves.
 */
#include "platform/capture/detail/DatagramFlowQueue.h"

#include "platform/provider/ProviderError.h"

namespace muvelo::platform::capture::detail {

bool DatagramFlowQueue::read(provider::DatagramsCompletion done) {
    std::unique_lock lock(mutex_);
    if (!queue_.empty()) {
        auto batch = takeLocked();
        lock.unlock();
        done(std::move(batch.first), std::move(batch.second), std::nullopt);
        return false;
    }
    // Tested before the clean end, so a flow both released and ended reports the error.
    if (released_) {
        lock.unlock();
        done(std::nullopt, std::nullopt, flowError(provider::FlowErrorCode::notConnected));
        return false;
    }
    if (ended_ || readClosed_) {
        lock.unlock();
        done(std::nullopt, std::nullopt, std::nullopt);
        return false;
    }
    if (pending_) {
        lock.unlock();
        done(std::nullopt, std::nullopt, flowError(provider::FlowErrorCode::readAlreadyPending));
        return false;
    }
    pending_ = std::move(done);
    return true;
}

bool DatagramFlowQueue::deliver(Bytes datagram, provider::HostEndpoint from, const std::function<void()>& queued) {
    provider::DatagramsCompletion pending;
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        // With limit_ 2 and no read waiting, a third datagram is refused and the queue stays as it
        // was.
        if (readClosed_ || released_ || ended_ || queue_.size() >= limit_) return false;
        queue_.emplace_back(std::move(datagram), std::move(from));
        // Runs with mutex_ held, so it must not call back into this queue, which would deadlock.
        if (queued) queued();
        if (!pending_) return true;
        pending.swap(pending_);
        batch = takeLocked();
    }
    pending(std::move(batch.first), std::move(batch.second), std::nullopt);
    return true;
}

void DatagramFlowQueue::closeRead() {
    provider::DatagramsCompletion pending;
    {
        std::lock_guard lock(mutex_);
        readClosed_ = true;
        queue_.clear();
        pending.swap(pending_);
    }
    if (pending) pending(std::nullopt, std::nullopt, std::nullopt);
}

void DatagramFlowQueue::release() {
    provider::DatagramsCompletion pending;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        queue_.clear();
        pending.swap(pending_);
    }
    if (pending) pending(std::nullopt, std::nullopt, flowError(provider::FlowErrorCode::notConnected));
}

// Unlike the other two ways to finish, this keeps the queue: with two datagrams left, the next
// read gets both and the one after it gets the end.
void DatagramFlowQueue::end() {
    provider::DatagramsCompletion pending;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        pending.swap(pending_);
    }
    if (pending) pending(std::nullopt, std::nullopt, std::nullopt);
}

bool DatagramFlowQueue::readWaits() const {
    std::lock_guard lock(mutex_);
    return pending_ && queue_.empty();
}

bool DatagramFlowQueue::isReleased() const {
    std::lock_guard lock(mutex_);
    return released_;
}

bool DatagramFlowQueue::isEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

DatagramFlowQueue::Batch DatagramFlowQueue::takeLocked() {
    Batch batch;
    for (auto& [datagram, endpoint] : queue_) {
        batch.first.push_back(std::move(datagram));
        batch.second.push_back(std::move(endpoint));
    }
    queue_.clear();
    return batch;
}

} // namespace muvelo::platform::capture::detail
