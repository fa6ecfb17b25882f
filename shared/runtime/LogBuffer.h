#pragma once

#include "platform/runtime/Actor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace muvelo {

// A bounded history kept for the app, oldest first; an append to a full buffer evicts the oldest
// element. An actor: callers await each operation.
//
// The app drains it through replies: take() hands out the oldest elements not already handed out,
// and they leave the buffer only when commit() says the reply carrying them was encoded; release()
// puts them back for the next reply. drain() does the three steps around an encoding step.
template <class Element>
class LogBuffer : public platform::runtime::Actor {
public:
    // Elements handed out for one reply.
    struct Batch {
        std::vector<Element> elements;
        std::uint64_t reservation = 0;
    };

    explicit LogBuffer(std::size_t maxSize,
                       asio::any_io_executor target = platform::runtime::Executor::shared().executor())
        : Actor("com.ravik.Muvelo.log-buffer", std::move(target)), maxSize_(maxSize) {}

    std::size_t maxSize() const noexcept { return maxSize_; }

    asio::awaitable<void> append(Element element) {
        return isolated([this, element = std::move(element)]() mutable {
            const std::size_t before = entries_.size();
            entries_.push_back(Entry{0, std::move(element)});
            if (before >= maxSize_) {
                entries_.pop_front();
            }
        });
    }

    // Up to `limit` of the oldest elements not handed out to another reply, oldest first.
    asio::awaitable<Batch> take(std::size_t limit) {
        return isolated([this, limit] {
            Batch batch;
            batch.reservation = ++lastReservation_;
            for (auto& entry : entries_) {
                if (batch.elements.size() >= limit) {
                    break;
                }
                if (entry.reservation == 0) {
                    entry.reservation = batch.reservation;
                    batch.elements.push_back(entry.element);
                }
            }
            return batch;
        });
    }

    // The batch's elements leave the buffer (those already evicted are gone anyway).
    asio::awaitable<void> commit(const Batch& batch) {
        return isolated([this, reservation = batch.reservation] {
            std::erase_if(entries_, [reservation](const Entry& entry) { return entry.reservation == reservation; });
        });
    }

    // The batch's elements stay, available to the next take.
    asio::awaitable<void> release(const Batch& batch) {
        return isolated([this, reservation = batch.reservation] {
            for (auto& entry : entries_) {
                if (entry.reservation == reservation) {
                    entry.reservation = 0;
                }
            }
        });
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

private:
    struct Entry {
        // 0 while not handed out; otherwise the batch that holds it.
        std::uint64_t reservation;
        Element element;
    };

    const std::size_t maxSize_;
    std::deque<Entry> entries_;
    std::uint64_t lastReservation_ = 0;
};

} // namespace muvelo
