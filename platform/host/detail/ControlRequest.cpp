#include "platform/host/detail/ControlRequest.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/provider/PlistJSON.h"

namespace muvelo::platform::host::detail {

DecodedControlRequest decodeControlRequest(std::string_view frame) {
    JSONParseFailure failure;
    auto parsed = parseBoundedJSON(frame, &failure, maximumJSONDepth, maximumControlRequestValues);
    if (!parsed) return {std::nullopt, failure.description()};
    if (!parsed->is_object()) {
        provider::wire::wipeJSON(*parsed);
        return {std::nullopt, "not a JSON object"};
    }
    return {std::move(parsed), {}};
}

} // namespace muvelo::platform::host::detail
