#pragma once

// What the desktop tells over its session bus: the look it prefers, through the desktop portal's
// settings (org.freedesktop.appearance color-scheme), and whether a notification server is there to
// show the app's notices (org.freedesktop.Notifications).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::desktop {

// The portal's values: 0 no preference, 1 dark, 2 light.
enum class ColorScheme { noPreference = 0, dark = 1, light = 2 };

// Follows the portal's colour scheme on a thread of its own. `changed` is called there: once with the
// first reading, then with each change the portal signals; with none while no portal answers.
class ColorSchemeWatch {
public:
    // `busAddress`: "" for the session's bus.
    static std::unique_ptr<ColorSchemeWatch> start(std::string busAddress,
                                                   std::function<void(std::optional<ColorScheme>)> changed);
    // Ends the watch; no call of `changed` begins afterwards.
    ~ColorSchemeWatch();
    ColorSchemeWatch(const ColorSchemeWatch&) = delete;
    ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

    struct Loop;

private:
    explicit ColorSchemeWatch(std::unique_ptr<Loop> loop);
    std::unique_ptr<Loop> loop_;
};

// Whether a notification server answers GetServerInformation within `limit`; blocks the caller for
// at most about that long. `busAddress`: "" for the session's bus.
bool notificationServerAnswers(const std::string& busAddress, std::chrono::milliseconds limit);

} // namespace muvelo::platform::desktop
