#pragma once

// The desktop's screen saver as org.freedesktop.ScreenSaver announces it on the session bus: whether it
// is active (the screens blanked or locked), and each change. The app reads "the main display sleeps"
// and "the screens woke" from it. Nothing is assumed of a desktop without one: it reads as inactive.

#include "platform/runtime/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::host {

class ScreenSaverEvents {
public:
    // Called on the subscription's queue, never inline, with the new state.
    using Handler = std::function<void(bool active)>;

    // Subscribes on the session bus, or on the bus at `busAddress`; reads the state once (GetActive,
    // within a few seconds). None when no bus answers.
    static std::shared_ptr<ScreenSaverEvents> subscribe(Handler handler, runtime::SerialQueue queue,
                                                        std::optional<std::string> busAddress = std::nullopt);

    ~ScreenSaverEvents();
    ScreenSaverEvents(const ScreenSaverEvents&) = delete;
    ScreenSaverEvents& operator=(const ScreenSaverEvents&) = delete;

    // The last state read or announced, from any thread, without waiting; false when never known.
    bool active() const;

    struct State;

private:
    explicit ScreenSaverEvents(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace muvelo::platform::host
