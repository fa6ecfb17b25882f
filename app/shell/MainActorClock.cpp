#include "app/shell/MainActorClock.h"

#include "app/shell/MainActor.h"

namespace muvelo {

namespace {

class Forwarding final : public platform::runtime::Clock {
public:
    platform::runtime::UptimeInstant uptimeNow() const override { return MainActor::current().clock().uptimeNow(); }
    platform::runtime::ContinuousInstant continuousNow() const override {
        return MainActor::current().clock().continuousNow();
    }
    Date wallNow() const override { return MainActor::current().clock().wallNow(); }
    std::shared_ptr<platform::runtime::ScheduledWake> schedule(platform::runtime::ClockKind kind,
                                                               std::optional<std::chrono::nanoseconds> deadline,
                                                               asio::any_io_executor executor,
                                                               std::function<void()> action) override {
        return MainActor::current().clock().schedule(kind, deadline, std::move(executor), std::move(action));
    }
};

} // namespace

platform::runtime::Clock& mainActorClock() {
    static Forwarding* clock = new Forwarding();
    return *clock;
}

} // namespace muvelo
