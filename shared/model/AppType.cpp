/*
 * Ties each kind of rule target to its text through one table, which the lookups in both
 * directions and the list of cases all read.
 */
#include "shared/model/AppType.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(AppType, {AppType::app, "App"}, {AppType::helperApp, "Helper"}, {AppType::xpcService, "XPC"},
                 {AppType::appExtension, "Extension"}, {AppType::cli, "CLI"}, {AppType::script, "Script"},
                 {AppType::package, "Pkg"}, {AppType::directory, "Dir"}, {AppType::bundlePrefix, "Prefix"},
                 {AppType::unknown, "Unknown"})

namespace {
// The null pointer is never followed; its type alone selects the table of this enum.
const json::EnumTexts<AppType>& appTypeTexts() { return muveloJSONEnumTexts(static_cast<const AppType*>(nullptr)); }
} // namespace

// The result is dereferenced unchecked, so an enumerator added to AppType needs an entry in the
// table above.
std::string_view rawValue(AppType value) { return *appTypeTexts().text(value); }
std::optional<AppType> appTypeFromRawValue(std::string_view text) { return appTypeTexts().value(text); }

// The list is built on the first call and then shared, so the returned reference stays valid.
const std::vector<AppType>& appTypeAllCases() {
    static const std::vector<AppType> cases = appTypeTexts().allCases();
    return cases;
}

} // namespace muvelo
