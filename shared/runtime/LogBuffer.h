#pragma once

#include "platform/runtime/Awaitable.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace muvelo {

// A bounded history kept for the app, oldest first; an append to a full buffer evicts the oldest
// element. Each operation is one critical section, done on the caller's thread when called (its
// awaitable is ready): every flow appends a row, and a queue of its own would cost each row two
// thread switches.
//
// The app drains it through replies: take() hands out the oldest elements not already handed out,
// and they leave the buffer only when commit() says the reply carrying them was encoded; release()
// puts them back for the next reply. drain() does the three steps around an encoding step.
//
// `Storage` says how an element is kept while it waits: as it is, or in a smaller form it is made
// back from when handed out (a full buffer holds a thousand of them for as long as nobody reads).
template <class Element>
struct StoredAsIs {
    using Stored = Element;
    static Stored store(Element element) { return element; }
    static const Element& load(const Stored& stored) { return stored; }
};

template <class Element, class Storage = StoredAsIs<Element>>
class LogBuffer {
public:
    // Elements handed out for one reply.
    struct Batch {
        std::vector<Element> elements;
        std::uint64_t reservation = 0;
    };

    explicit LogBuffer(std::size_t maxSize) : maxSize_(maxSize) {}

    std::size_t maxSize() const noexcept { return maxSize_; }

    asio::awaitable<void> append(Element element) {
        push(std::move(element));
        return done();
    }
    // The same, for a caller that is no coroutine.
    void push(Element element) { pushStored(Storage::store(std::move(element))); }
    // An element already in the form the buffer keeps.
    void pushStored(typename Storage::Stored stored) {
        std::lock_guard lock(mutex_);
        const std::size_t before = entries_.size();
        entries_.push_back(Entry{0, std::move(stored)});
        if (before >= maxSize_) {
            entries_.pop_front();
        }
    }

    // Up to `limit` of the oldest elements not handed out to another reply, oldest first.
    asio::awaitable<Batch> take(std::size_t limit) {
        Batch batch;
        {
            std::lock_guard lock(mutex_);
            batch.reservation = ++lastReservation_;
            for (auto& entry : entries_) {
                if (batch.elements.size() >= limit) {
                    break;
                }
                if (entry.reservation == 0) {
                    entry.reservation = batch.reservation;
                    batch.elements.push_back(Storage::load(entry.element));
                }
            }
        }
        return ready(std::move(batch));
    }

    // The batch's elements leave the buffer (those already evicted are gone anyway).
    asio::awaitable<void> commit(const Batch& batch) {
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t reservation = batch.reservation;
            std::erase_if(entries_, [reservation](const Entry& entry) { return entry.reservation == reservation; });
        }
        return done();
    }

    // The batch's elements stay, available to the next take.
    asio::awaitable<void> release(const Batch& batch) {
        {
            std::lock_guard lock(mutex_);
            for (auto& entry : entries_) {
                if (entry.reservation == batch.reservation) {
                    entry.reservation = 0;
                }
            }
        }
        return done();
    }

    // Takes up to `limit` elements, calls `encode` with them (on the caller's executor) and commits
    // them once it has returned; when it throws, they are released and the error is rethrown.
    // Returns what `encode` returned.
    template <class Encode>
    asio::awaitable<std::invoke_result_t<Encode&, const std::vector<Element>&>> drain(std::size_t limit,
                                                                                      Encode encode) {
        using Reply = std::invoke_result_t<Encode&, const std::vector<Element>&>;
        Batch batch = co_await take(limit);
        std::exception_ptr error;
        std::optional<Reply> reply;
        try {
            reply.emplace(encode(batch.elements));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            co_await release(batch);
            std::rethrow_exception(error);
        }
        co_await commit(batch);
        co_return std::move(*reply);
    }

    // Drops the elements `acknowledged` picks out, then returns up to `limit` of the oldest that are
    // left, which stay in the buffer: for a reader that confirms what it kept in its next request, so
    // that a reply lost on the way loses nothing.
    template <class Acknowledged>
    asio::awaitable<std::vector<Element>> acknowledgeThenPeek(Acknowledged acknowledged, std::size_t limit) {
        std::vector<Element> oldest;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [&acknowledged](const Entry& entry) {
                return entry.reservation == 0 && acknowledged(Storage::load(entry.element));
            });
            for (const auto& entry : entries_) {
                if (oldest.size() >= limit) break;
                if (entry.reservation == 0) oldest.push_back(Storage::load(entry.element));
            }
        }
        return readyElements(std::move(oldest));
    }

private:
    static asio::awaitable<void> done() { co_return; }
    static asio::awaitable<std::vector<Element>> readyElements(std::vector<Element> elements) { co_return elements; }
    static asio::awaitable<Batch> ready(Batch batch) { co_return batch; }

    struct Entry {
        // 0 while not handed out; otherwise the batch that holds it.
        std::uint64_t reservation;
        typename Storage::Stored element;
    };

    const std::size_t maxSize_;
    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t lastReservation_ = 0;
};

} // namespace muvelo
