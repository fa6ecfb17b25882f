/*
 * Ties each packet encoding to its text in one table, used for JSON and for both raw-value
 * functions.
 */
#include "shared/options/V2RayPacketEncoding.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(V2RayPacketEncoding, {V2RayPacketEncoding::plain, "plain"}, {V2RayPacketEncoding::xudp, "xudp"})

std::string_view rawValue(V2RayPacketEncoding value) {
    return *muveloJSONEnumTexts(static_cast<const V2RayPacketEncoding*>(nullptr)).text(value);
}

std::optional<V2RayPacketEncoding> v2rayPacketEncodingFromRawValue(std::string_view text) {
    // The typed null pointer only selects the table; a text outside it gives none.
    return muveloJSONEnumTexts(static_cast<const V2RayPacketEncoding*>(nullptr)).value(text);
}

} // namespace muvelo
