#include "shared/model/ProxyMode.h"

#include "shared/json/Coding.h"
#include "shared/logging/PubLog.h"

namespace muvelo {
namespace {

const json::EnumTexts<ProxyMode>& rawTexts() {
    static const json::EnumTexts<ProxyMode> texts(
        "ProxyMode", {{ProxyMode::proxy, "proxy"}, {ProxyMode::direct, "direct"}, {ProxyMode::block, "block"}});
    return texts;
}

const json::EnumTexts<ProxyMode>& decodingTexts() {
    static const json::EnumTexts<ProxyMode> texts("ProxyMode", {{ProxyMode::proxy, "proxy"},
                                                                {ProxyMode::direct, "direct"},
                                                                {ProxyMode::block, "block"},
                                                                {ProxyMode::block, "reject"}});
    return texts;
}

// A plain executable has no bundle identifier, so the app's stands in.
const PubLog& modeLog() {
    static const PubLog log("com.ravik.Muvelo", "general");
    return log;
}

} // namespace

std::string_view rawValue(ProxyMode value) { return *rawTexts().text(value); }
std::optional<ProxyMode> proxyModeFromRawValue(std::string_view text) { return rawTexts().value(text); }

const std::vector<ProxyMode>& proxyModeAllCases() {
    static const std::vector<ProxyMode> cases = rawTexts().allCases();
    return cases;
}

void to_json(nlohmann::json& json, const ProxyMode& value) { rawTexts().encode(json, value); }

void from_json(const nlohmann::json& json, ProxyMode& value) {
    static json::ReportOncePerText reported;
    value = decodingTexts().decode(json, [](std::string_view text) {
        if (reported.firstTime(text)) {
            modeLog().warning("Rule mode \"" + std::string(text) +
                               "\" is not one this build knows, so it blocks: written by a newer build, or damaged");
        }
        return ProxyMode::block;
    });
}

} // namespace muvelo
