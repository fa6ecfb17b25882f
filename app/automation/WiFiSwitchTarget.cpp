/*
 * Decides which configuration a Wi-Fi network activates, checks new names and moves the flag for
 * all other networks. Lookups sort the configurations first, so the winner does not depend on the
 * order they are passed in. Name comparison goes through sameName() both when resolving a network
 * and when validating a typed name, so the two agree on what counts as a duplicate. Only
 * setOtherNetworksTarget() saves; normalizeOtherNetworksFlags() changes the flags and leaves
 * saving to its caller.
 */
#include "app/automation/WiFiSwitchTarget.h"

#include "shared/options/OptionText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace muvelo {

namespace {

// Converts to Unicode NFC, so that é as one code point and e followed by a combining accent give
// the same bytes. If ICU reports a failure the text comes back unchanged, and the comparison falls
// back to plain bytes.
std::string composedName(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

bool sameID(const AppConfiguration& a, const AppConfiguration& b) {
    return a.id() == b.id();
}

} // namespace

std::vector<AppConfiguration> WiFiSwitchTarget::inConfigurationOrder(const std::vector<AppConfiguration>& configurations) {
    std::vector<AppConfiguration> sorted = configurations;
    std::stable_sort(sorted.begin(), sorted.end(), [](const AppConfiguration& a, const AppConfiguration& b) {
        if (a.sortOrder() != b.sortOrder()) return a.sortOrder() < b.sortOrder();
        // Equal sort orders are settled by id, which keeps the result the same for any input
        // order.
        return a.id().uuidString() < b.id().uuidString();
    });
    return sorted;
}

std::optional<AppConfiguration> WiFiSwitchTarget::otherNetworksTarget(const std::vector<AppConfiguration>& configurations) {
    for (const AppConfiguration& c : inConfigurationOrder(configurations)) {
        if (c.switchesOnOtherWiFi()) return c;
    }
    return std::nullopt;
}

std::optional<WiFiSwitchTarget::Resolution> WiFiSwitchTarget::resolve(const std::string& ssid,
                                                                      const std::vector<AppConfiguration>& configurations) {
    // Every configuration's names are tried before the flag is looked at, so a listed name wins
    // even when a flagged configuration sorts earlier.
    for (const AppConfiguration& c : inConfigurationOrder(configurations)) {
        for (const std::string& name : c.triggerSSIDList()) {
            if (WiFiTriggerService::sameName(name, ssid)) return Resolution{c, Reason::namesNetwork};
        }
    }
    if (auto other = otherNetworksTarget(configurations)) return Resolution{*other, Reason::otherNetworks};
    return std::nullopt;
}

void WiFiSwitchTarget::normalizeOtherNetworksFlags(const std::vector<AppConfiguration>& configurations) {
    const auto target = otherNetworksTarget(configurations);
    for (const AppConfiguration& c : configurations) {
        // If several carry the flag, the first in configuration order keeps it. Without a target
        // no flag is set, and nothing changes.
        if (c.switchesOnOtherWiFi() && !(target && sameID(c, *target))) c.setSwitchesOnOtherWiFi(false);
    }
}

bool WiFiTriggerService::sameName(std::string_view a, std::string_view b) {
    // Identical bytes need no normalization.
    if (a == b) return true;
    return composedName(a) == composedName(b);
}

std::optional<WiFiTriggerService::Problem> WiFiTriggerService::validate(std::string_view typed,
                                                                        const std::vector<AppConfiguration>& configurations) {
    // Trimming comes first, so a name of blanks counts as empty, and " Home " is compared as
    // "Home".
    const std::string_view candidate = optiontext::trimmed(typed, optiontext::Blanks::whitespace);
    if (candidate.empty()) return EmptyName{};
    if (candidate.find(',') != std::string_view::npos) return CommaInName{};
    for (const AppConfiguration& c : configurations) {
        for (const std::string& name : c.triggerSSIDList()) {
            if (sameName(name, candidate)) return AlreadyAssigned{c.id(), c.name()};
        }
    }
    return std::nullopt;
}

void WiFiTriggerService::setOtherNetworksTarget(const std::optional<AppConfiguration>& target,
                                                const std::vector<AppConfiguration>& configurations,
                                                platform::store::ModelContext& context, EditingEnvironment& environment,
                                                ChangeOrigin origin) {
    // Read before any flag changes, since the activity entries below need the old target.
    const auto previous = WiFiSwitchTarget::otherNetworksTarget(configurations);
    std::vector<AppConfiguration> flagged;
    for (const AppConfiguration& c : configurations) {
        if (c.switchesOnOtherWiFi()) flagged.push_back(c);
    }
    // Exactly one flag on the target counts as done. With flags on A and B and target A, the size
    // is 2, so the work goes on and clears B.
    const bool alreadySo = target ? (flagged.size() == 1 && sameID(flagged.front(), *target)) : flagged.empty();
    if (alreadySo) return;
    // Once earlier edits are saved, a rollback after the final save undoes only the flag change.
    if (context.hasChanges()) {
        try {
            environment.save(context);
        } catch (const std::exception&) {
            // The pending edits are someone else's; this change goes on and saves them again below.
        }
    }
    const Date now = environment.now();
    for (const AppConfiguration& c : flagged) {
        // The target is skipped so that, if already flagged, it keeps its update time.
        if (target && sameID(c, *target)) continue;
        c.setSwitchesOnOtherWiFi(false);
        c.setUpdatedAt(now);
    }
    if (target && !target->switchesOnOtherWiFi()) {
        target->setSwitchesOnOtherWiFi(true);
        target->setUpdatedAt(now);
    }
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
    const auto details = [&](const AppConfiguration& c) {
        return activityDetailsWithOrigin("Other Wi-Fi networks \u2192 \"" + c.name() + "\"", origin);
    };
    // Entries are written only if the effective target changed. Going from A to B records A as
    // removed and B as added; clearing a surplus flag while A stays the target records neither.
    if (previous && !(target && sameID(*previous, *target))) {
        environment.recordActivity(ActivityLogCategory::app, "Automation Removed", details(*previous));
    }
    if (target && !(previous && sameID(*previous, *target))) {
        environment.recordActivity(ActivityLogCategory::app, "Automation Added", details(*target));
    }
}

} // namespace muvelo
