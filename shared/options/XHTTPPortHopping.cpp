#include "shared/options/XHTTPPortHopping.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"
#include "shared/options/XHTTPSettings.h"

#include <cmath>

namespace muvelo {

namespace {

[[noreturn]] void refuseFinalmask() { throw XHTTPSettings::Problem::value("finalmask"); }

// A text, or a number written as its text (a whole number as its digits).
std::string textOf(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            return std::to_string(static_cast<int64_t>(d));
        }
        return value.dump();
    }
    refuseFinalmask();
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) refuseFinalmask();
    return *it;
}

} // namespace

XHTTPPortHopping XHTTPPortHopping::parse(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != 1 || !value.contains("udp")) refuseFinalmask();
    const nlohmann::json& udp = value.at("udp");
    if (!udp.is_array() || udp.size() != 1) refuseFinalmask();
    const nlohmann::json& element = udp.at(0);
    if (!element.is_object()) refuseFinalmask();
    const nlohmann::json& type = member(element, "type");
    if (!type.is_string() || optiontext::asciiLowercased(type.get<std::string>()) != "udphop") refuseFinalmask();
    const nlohmann::json& settings = member(element, "settings");
    if (!settings.is_object()) refuseFinalmask();

    const nlohmann::json& mode = member(settings, "mode");
    if (!mode.is_string()) refuseFinalmask();
    bool remote = false;
    for (const auto word : optiontext::split(mode.get_ref<const std::string&>(), ",", /*dropEmpty=*/false)) {
        const std::string lowered = optiontext::asciiLowercased(word);
        if (lowered == "intervalremote") remote = true;
        else if (lowered != "intervallocal" && lowered != "perconnremote") refuseFinalmask();
    }
    if (!remote) refuseFinalmask();

    if (const auto it = settings.find("remoteIP"); it != settings.end()) {
        if (!it->is_array() || !it->empty()) refuseFinalmask();
    }

    const auto ports = HopPortSet::parse(textOf(member(settings, "remotePorts")));
    if (!ports) refuseFinalmask();

    HopInterval interval{{30, 30}};
    if (const auto it = settings.find("interval"); it != settings.end()) {
        const std::string text = textOf(*it);
        if (text != "0") {
            const auto parsed = HopInterval::parse(text);
            if (!parsed) refuseFinalmask();
            interval = *parsed;
        }
    }
    return XHTTPPortHopping{*ports, interval};
}

nlohmann::json XHTTPPortHopping::json() const {
    nlohmann::json settings = nlohmann::json::object();
    settings["mode"] = "intervalRemote";
    settings["remotePorts"] = ports.text();
    settings["interval"] = interval.text();
    nlohmann::json element = nlohmann::json::object();
    element["type"] = "udphop";
    element["settings"] = std::move(settings);
    nlohmann::json object = nlohmann::json::object();
    object["udp"] = nlohmann::json::array({std::move(element)});
    return object;
}

} // namespace muvelo
