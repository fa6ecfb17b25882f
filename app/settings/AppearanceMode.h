#pragma once

// The user's choice of look for every window of the app: the desktop's, light or dark. Kept as its raw
// text under "appearance" in the user defaults; applied as an application-wide palette, since this Qt
// has no colour-scheme switch of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QApplication;

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo::platform::desktop {
class ColorSchemeWatch;
}

namespace muvelo {

enum class AppearanceMode { system, light, dark };

std::string_view rawValue(AppearanceMode mode);
// Exactly "system", "light" or "dark"; none for any other text (case matters).
std::optional<AppearanceMode> appearanceModeFromRawValue(std::string_view text);
const std::vector<AppearanceMode>& appearanceModeAllCases();
// The raw text with its first letter capitalised: "System", "Light", "Dark".
std::string displayName(AppearanceMode mode);

struct AppearanceDefaults {
    static constexpr const char* key = "appearance";
    // "light" or "dark" as stored; system for an absent key or any other text (nothing is rewritten).
    static AppearanceMode stored(const platform::defaults::UserDefaults& defaults);
    static void store(AppearanceMode mode, platform::defaults::UserDefaults& defaults);
};

// Sets the look of the whole application: light and dark use the Fusion style with a light or dark
// palette; system follows the desktop portal's colour scheme (dark when it prefers dark), and gives the
// application back the style and palette it started with otherwise, also when no portal answers. Only
// once the application object exists; main thread only.
class AppearanceApplier {
public:
    virtual ~AppearanceApplier() = default;
    virtual void apply(AppearanceMode mode) = 0;
};

class ApplicationAppearance : public AppearanceApplier {
public:
    // Notes the application's style and palette as they are now: what system returns to. `portalBus`:
    // the bus whose portal system follows ("" the session's); none: system is always that first look.
    explicit ApplicationAppearance(QApplication& application, std::optional<std::string> portalBus = std::nullopt);
    ~ApplicationAppearance() override;
    void apply(AppearanceMode mode) override;
    // The portal's dark preference as last told; false while none answered.
    bool desktopPrefersDark() const noexcept { return desktopDark_; }

private:
    struct Original;
    void applySystem();
    QApplication& application_;
    std::unique_ptr<Original> original_;
    AppearanceMode mode_ = AppearanceMode::system;
    bool desktopDark_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<platform::desktop::ColorSchemeWatch> portal_;
};

} // namespace muvelo
