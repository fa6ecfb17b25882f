#include "shared/protocols/stream/WebSocketLayerSettings.h"

#include "shared/options/OptionText.h"

namespace muvelo {

WebSocketLayerSettings::ParsedPath WebSocketLayerSettings::parsePath(std::string_view path) {
    const std::size_t question = path.find('?');
    if (question == std::string_view::npos) return {std::string(path), std::nullopt};
    ParsedPath parsed{std::string(path.substr(0, question)), std::nullopt};
    std::string kept;
    bool anyKept = false;
    for (const std::string_view item : optiontext::split(path.substr(question + 1), "&", /*dropEmpty=*/false)) {
        if (item.substr(0, 3) == "ed=") {
            parsed.earlyData = optiontext::parseDecimal(item.substr(3));
            continue;
        }
        if (anyKept) kept += '&';
        kept += item;
        anyKept = true;
    }
    if (anyKept) parsed.path += "?" + kept;
    return parsed;
}

} // namespace muvelo
