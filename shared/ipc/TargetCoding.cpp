#include "shared/ipc/TargetCoding.h"

namespace muvelo {

void writeTarget(json::Writer& writer, const OutboundReference& target, std::string_view modeKey,
                 std::string_view idKey) {
    if (auto id = target.entryID()) {
        writer.set(modeKey, ProxyMode::proxy);
        writer.set(idKey, *id);
    } else {
        writer.set(modeKey, target.isDirect() ? ProxyMode::direct : ProxyMode::block);
    }
}

OutboundReference readTarget(const json::Reader& reader, std::string_view modeKey, std::string_view idKey) {
    auto mode = reader.required<ProxyMode>(modeKey);
    auto id = reader.optional<UUID>(idKey);
    return OutboundReference::fromMode(mode, id);
}

} // namespace muvelo
