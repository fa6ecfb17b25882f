#pragma once

#include "platform/runtime/Actor.h"

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace muvelo {

// A hash of string keys that also takes a string_view, so that a lookup needs no key of its own.
struct LRUStringKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
};

// A bounded map that forgets its least recently used entry when a new key arrives while it is full.
// Not synchronised: LRUCache below is the actor callers share. With a Hash and KeyEqual that are
// both transparent, lookups take any key type they accept (a string_view for string keys).
template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class LRUStore {
public:
    explicit LRUStore(std::size_t capacity) : capacity_(capacity) {}

    // The value for `key`, which becomes the most recently used entry.
    std::optional<Value> value(const Key& key) { return valueOf(key); }
    template <class Lookup>
        requires requires { typename Hash::is_transparent; typename KeyEqual::is_transparent; }
    std::optional<Value> value(const Lookup& key) {
        return valueOf(key);
    }

    // The stored value for `key`, which becomes the most recently used entry; null when absent. Valid
    // until the store is next changed.
    template <class Lookup>
    const Value* find(const Lookup& key) {
        auto found = index_.find(key);
        if (found == index_.end()) {
            return nullptr;
        }
        moveToFront(found->second);
        return &found->second->second;
    }

    // Stores `value`, making the entry the most recently used; a new key arriving at a full store
    // first evicts the least recently used entry. A store of capacity 0 keeps nothing.
    void setValue(Value value, const Key& key) {
        if (auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            moveToFront(found->second);
            return;
        }
        if (capacity_ == 0) {
            return;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    std::size_t count() const noexcept { return index_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    using Order = std::list<std::pair<Key, Value>>; // most recently used first

    template <class Lookup>
    std::optional<Value> valueOf(const Lookup& key) {
        if (const Value* found = find(key)) return *found;
        return std::nullopt;
    }

    void moveToFront(typename Order::iterator node) {
        if (node != order_.begin()) {
            order_.splice(order_.begin(), order_, node);
        }
    }

    std::size_t capacity_;
    Order order_;
    std::unordered_map<Key, typename Order::iterator, Hash, KeyEqual> index_;
};

// LRUStore as an actor: every operation runs on the cache's own queue; callers await it.
//
//   LRUCache<std::string, AppIdentity> identities(256);
//   co_await identities.setValue(identity, key);
//   std::optional<AppIdentity> hit = co_await identities.value(key);
template <class Key, class Value, class Hash = std::hash<Key>>
class LRUCache : public platform::runtime::Actor {
public:
    explicit LRUCache(std::size_t capacity,
                      asio::any_io_executor target = platform::runtime::Executor::shared().executor())
        : Actor("com.ravik.Muvelo.lru-cache", std::move(target)), store_(capacity) {}

    asio::awaitable<std::optional<Value>> value(Key key) {
        auto lookUp = [this, key = std::move(key)] { return store_.value(key); };
        co_return co_await isolated(std::move(lookUp));
    }

    asio::awaitable<void> setValue(Value value, Key key) {
        auto store = [this, value = std::move(value), key = std::move(key)]() mutable {
            store_.setValue(std::move(value), key);
        };
        co_await isolated(std::move(store));
    }

private:
    LRUStore<Key, Value, Hash> store_;
};

} // namespace muvelo
