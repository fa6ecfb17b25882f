/*
 * Holds connections and running handshakes in two maps under one lock, so a stop can take both out
 * in one step and cancel them afterwards. A handshake enters before it is awaited and leaves by
 * its key; after a teardown, new ones are turned away until the flag is cleared. The row box
 * guards its packed row and write claim with a lock of its own.
 */
#include "extension/tcp/TCPConnectionRegistry.h"
#include "shared/runtime/PackedConnectionRow.h"

namespace muvelo {

void TCPConnectionRegistry::registerConnection(const std::shared_ptr<platform::net::Connection>& connection) {
    std::lock_guard guard(lock_);
    connections_[connection.get()] = connection;
}

void TCPConnectionRegistry::unregisterConnection(const std::shared_ptr<platform::net::Connection>& connection) {
    // Declared outside the locked block, so a last reference is dropped after unlocking and a
    // destructor never runs under the lock.
    std::shared_ptr<platform::net::Connection> released;
    {
        std::lock_guard guard(lock_);
        auto found = connections_.find(connection.get());
        if (found == connections_.end()) {
            return;
        }
        released = std::move(found->second);
        connections_.erase(found);
    }
}

bool TCPConnectionRegistry::isTearingDown() const {
    return tearingDown_.load(std::memory_order_acquire);
}

void TCPConnectionRegistry::clearTearingDown() {
    std::lock_guard guard(lock_);
    tearingDown_ = false;
}

std::size_t TCPConnectionRegistry::tearDown() {
    std::vector<std::shared_ptr<platform::net::Connection>> connections;
    std::vector<std::function<void()>> handshakes;
    {
        std::lock_guard guard(lock_);
        // Set in the same locked step that empties the maps: a handshake is either collected here
        // or sees the flag in enterHandshake.
        tearingDown_ = true;
        for (auto& [key, connection] : connections_) {
            connections.push_back(std::move(connection));
        }
        for (auto& [key, cancel] : handshakes_) {
            handshakes.push_back(std::move(cancel));
        }
        connections_.clear();
        handshakes_.clear();
    }
    for (const auto& connection : connections) {
        connection->cancel();
    }
    for (const auto& cancel : handshakes) {
        cancel();
    }
    return connections.size() + handshakes.size();
}

std::optional<std::uint64_t> TCPConnectionRegistry::enterHandshake(const std::function<void()>& cancel) {
    {
        std::lock_guard guard(lock_);
        if (!tearingDown_) {
            const std::uint64_t key = ++nextHandshakeKey_;
            handshakes_.emplace(key, cancel);
            return key;
        }
    }
    // Reached only while tearing down, with the lock already released.
    cancel();
    return std::nullopt;
}

void TCPConnectionRegistry::leaveHandshake(std::uint64_t key) {
    // Destroyed after the guard, being declared before it.
    std::function<void()> released;
    std::lock_guard guard(lock_);
    auto found = handshakes_.find(key);
    if (found != handshakes_.end()) {
        released = std::move(found->second);
        handshakes_.erase(found);
    }
}

std::optional<ConnectionLogDTO> LoggedRowBox::row() const {
    const PackedConnectionRow packed = packedRow();
    if (!packed) return std::nullopt;
    return packed.unpack();
}

void LoggedRowBox::setRow(std::optional<ConnectionLogDTO> row) {
    PackedConnectionRow packed = row ? PackedConnectionRow(*row) : PackedConnectionRow();
    std::lock_guard guard(lock_);
    packedRow_ = std::move(packed);
}

PackedConnectionRow LoggedRowBox::packedRow() const {
    std::lock_guard guard(lock_);
    return packedRow_;
}

bool LoggedRowBox::claimWrite() {
    std::lock_guard guard(lock_);
    // The exchange yields the old value: false on the first call, so true is returned; true ever
    // after, so false.
    return !std::exchange(writeClaimed_, true);
}

} // namespace muvelo
