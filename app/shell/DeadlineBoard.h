#pragma once

#include "app/shell/MainActor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace muvelo {

// The time limits of many short waits on one actor behind a single wake-up on its uptime clock. The
// wake is armed for the earliest limit only; a wait that ends in time just leaves the board, and a
// wake that finds nothing due re-arms itself for the next limit. A wake armed and cancelled for each
// wait would cost every request a timer and its cancellation handed to another thread.
//
//   auto board = DeadlineBoard::make();
//   DeadlineBoard::Entry limit = board->add(Seconds(10), [gate] { gate.resume(timedOut()); });
//   ...                                           // the wait ends; `limit` goes, nothing fires
class DeadlineBoard : public std::enable_shared_from_this<DeadlineBoard> {
public:
    // Holds one limit; dropping it before the limit passes takes it off the board.
    class Entry {
    public:
        Entry() noexcept = default;
        Entry(Entry&& other) noexcept { *this = std::move(other); }
        Entry& operator=(Entry&& other) noexcept;
        ~Entry() { reset(); }

        void reset() noexcept;

    private:
        friend class DeadlineBoard;
        using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;
        Entry(std::shared_ptr<DeadlineBoard> board, Key key) noexcept : board_(std::move(board)), key_(key) {}

        std::shared_ptr<DeadlineBoard> board_;
        Key key_{};
    };

    static std::shared_ptr<DeadlineBoard> make(MainActor actor = MainActor::current());
    ~DeadlineBoard();
    DeadlineBoard(const DeadlineBoard&) = delete;
    DeadlineBoard& operator=(const DeadlineBoard&) = delete;

    // `expire` runs on the actor once `within` has passed, unless the entry is dropped first; a limit
    // that never comes (infinite) holds nothing.
    Entry add(platform::runtime::Seconds within, std::function<void()> expire);
    // This board's limits run on `actor`'s executor and clock.
    bool serves(const MainActor& actor) const;

private:
    explicit DeadlineBoard(MainActor actor) : actor_(std::move(actor)) {}
    void remove(const Entry::Key& key) noexcept;
    // Under `lock_`.
    void armFor(std::chrono::nanoseconds deadline);
    void fired(std::chrono::nanoseconds armed);

    const MainActor actor_;
    std::mutex lock_;
    std::map<Entry::Key, std::function<void()>> waiting_;
    std::uint64_t nextID_ = 0;
    std::optional<std::chrono::nanoseconds> armedFor_;
    std::shared_ptr<platform::runtime::ScheduledWake> wake_;
};

} // namespace muvelo
