#include "app/shell/DeadlineBoard.h"

#include <vector>

namespace muvelo {

using platform::runtime::ClockKind;

DeadlineBoard::Entry& DeadlineBoard::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        reset();
        board_ = std::move(other.board_);
        key_ = other.key_;
    }
    return *this;
}

void DeadlineBoard::Entry::reset() noexcept {
    if (auto board = std::move(board_)) board->remove(key_);
}

std::shared_ptr<DeadlineBoard> DeadlineBoard::make(MainActor actor) {
    return std::shared_ptr<DeadlineBoard>(new DeadlineBoard(std::move(actor)));
}

bool DeadlineBoard::serves(const MainActor& actor) const {
    return &actor_.clock() == &actor.clock() && actor_.executor() == actor.executor();
}

DeadlineBoard::Entry DeadlineBoard::add(platform::runtime::Seconds within, std::function<void()> expire) {
    const auto deadline = actor_.clock().deadlineAfter(ClockKind::uptime, within);
    if (!deadline) return Entry();
    std::lock_guard guard(lock_);
    const Entry::Key key{*deadline, nextID_++};
    waiting_.emplace(key, std::move(expire));
    if (!armedFor_ || *deadline < *armedFor_) armFor(*deadline);
    return Entry(shared_from_this(), key);
}

void DeadlineBoard::remove(const Entry::Key& key) noexcept {
    std::lock_guard guard(lock_);
    waiting_.erase(key);
}

void DeadlineBoard::armFor(std::chrono::nanoseconds deadline) {
    if (wake_) wake_->cancel();
    armedFor_ = deadline;
    auto& clock = actor_.clock();
    wake_ = clock.schedule(ClockKind::uptime, deadline, actor_.executor(),
                           [weak = weak_from_this(), deadline] {
                               if (auto board = weak.lock()) board->fired(deadline);
                           });
}

void DeadlineBoard::fired(std::chrono::nanoseconds armed) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(lock_);
        // A wake replaced by an earlier one may still have started.
        if (armedFor_ != armed) return;
        armedFor_.reset();
        wake_.reset();
        const auto now = actor_.clock().now(ClockKind::uptime);
        while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
            due.push_back(std::move(waiting_.begin()->second));
            waiting_.erase(waiting_.begin());
        }
        if (!waiting_.empty()) armFor(waiting_.begin()->first.first);
    }
    for (auto& expire : due) expire();
}

DeadlineBoard::~DeadlineBoard() {
    if (wake_) wake_->cancel();
}

} // namespace muvelo
