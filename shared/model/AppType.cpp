#include "shared/model/AppType.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(AppType, {AppType::app, "App"}, {AppType::helperApp, "Helper"}, {AppType::xpcService, "XPC"},
                 {AppType::appExtension, "Extension"}, {AppType::cli, "CLI"}, {AppType::script, "Script"},
                 {AppType::package, "Pkg"}, {AppType::directory, "Dir"}, {AppType::bundlePrefix, "Prefix"},
                 {AppType::unknown, "Unknown"})

namespace {
const json::EnumTexts<AppType>& texts() { return muveloJSONEnumTexts(static_cast<const AppType*>(nullptr)); }
} // namespace

std::string_view rawValue(AppType value) { return *texts().text(value); }
std::optional<AppType> appTypeFromRawValue(std::string_view text) { return texts().value(text); }

const std::vector<AppType>& appTypeAllCases() {
    static const std::vector<AppType> cases = texts().allCases();
    return cases;
}

} // namespace muvelo
