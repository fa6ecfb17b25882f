#pragma once

#include "platform/runtime/Awaitable.h"

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace muvelo::platform::runtime {

struct Notification {
    std::string name;
    // The sender or payload, whatever the poster and its observers agree on.
    std::any object;
};

// Delivers named notifications to observers, each on the executor it named when it registered
// (never inside post()). Observers see notifications posted after they registered, in order of
// posting when their executor is serial.
//
//   auto observation = NotificationCenter::defaultCenter().addObserver(
//       "NEVPNStatusDidChangeNotification", MainQueue::executor(),
//       [this](const Notification& n) { refreshStatus(); });
//   NotificationCenter::defaultCenter().post({"NEVPNStatusDidChangeNotification", connection});
//
// The observer stays registered while its Observation lives (or until remove()); after that no
// delivery starts (one already running on another thread may finish).
class NotificationCenter {
public:
    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    class Observation {
    public:
        Observation() noexcept = default;
        ~Observation();
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&& other) noexcept;

        void remove() noexcept;

    private:
        friend class NotificationCenter;
        struct Observer;
        explicit Observation(std::shared_ptr<Observer> observer) noexcept : observer_(std::move(observer)) {}
        std::shared_ptr<Observer> observer_;
    };

    [[nodiscard]] Observation addObserver(std::string name, asio::any_io_executor executor,
                                          std::function<void(const Notification&)> block);
    void post(Notification notification);
    // Whether a post of `name` now would reach anyone: a poster may skip building a payload nobody
    // reads. An observer added after the check sees only later posts, as it would anyway.
    bool hasObservers(std::string_view name) const;

private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
};

} // namespace muvelo::platform::runtime
