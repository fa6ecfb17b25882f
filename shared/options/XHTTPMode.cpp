#include "shared/options/XHTTPMode.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(XHTTPMode, {XHTTPMode::auto_, "auto"}, {XHTTPMode::packetUp, "packet-up"},
                 {XHTTPMode::streamUp, "stream-up"}, {XHTTPMode::streamOne, "stream-one"})

std::string_view rawValue(XHTTPMode value) {
    return *muveloJSONEnumTexts(static_cast<const XHTTPMode*>(nullptr)).text(value);
}

std::optional<XHTTPMode> xhttpModeFromRawValue(std::string_view text) {
    return muveloJSONEnumTexts(static_cast<const XHTTPMode*>(nullptr)).value(text);
}

} // namespace muvelo
