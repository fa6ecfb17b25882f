#include "app/uikit/OnboardingSymbols.h"

#include <array>
#include <utility>

namespace muvelo {

std::string_view onboardingSymbolName(std::string_view name) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> nearest{{
        {"puzzlepiece.extension.fill", "puzzlepiece.extension"},
        {"power.circle.fill", "power.circle"},
        {"bell.badge.fill", "info.circle.fill"},
        {"checkmark.seal.fill", "checkmark.circle.fill"},
        {"exclamationmark.triangle", "exclamationmark.triangle.fill"},
        {"arrow.down.app", "arrow.down.circle"},
        {"app.badge.checkmark", "app.fill"},
        {"slider.horizontal.3", "gearshape.2"},
        {"switch.2", "power.circle"},
        {"person.fill.questionmark", "person.crop.circle.badge.questionmark"},
    }};
    // One lookup, with no chaining: "switch.2" gives "power.circle", which is not looked up again.
    for (const auto& [asked, drawn] : nearest)
        if (asked == name) return drawn;
    // An unlisted name comes back as the caller's own view, valid as long as the caller's
    // characters are.
    return name;
}

} // namespace muvelo
