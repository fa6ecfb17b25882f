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
// palette; system gives the application back the palette of the style it started with, so that it
// follows the desktop again. Only once the application object exists; main thread only.
class AppearanceApplier {
public:
    virtual ~AppearanceApplier() = default;
    virtual void apply(AppearanceMode mode) = 0;
};

class ApplicationAppearance : public AppearanceApplier {
public:
    // Notes the application's style and palette as they are now: what system returns to.
    explicit ApplicationAppearance(QApplication& application);
    ~ApplicationAppearance() override;
    void apply(AppearanceMode mode) override;

private:
    struct Original;
    QApplication& application_;
    std::unique_ptr<Original> original_;
};

} // namespace muvelo
