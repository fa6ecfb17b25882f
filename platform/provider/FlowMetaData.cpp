#include "platform/provider/FlowMetaData.h"

#include <fstream>
#include <iterator>

namespace muvelo::platform::provider {

namespace {

UUID::Bytes16 bootID() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    const auto parsed = UUID::fromString(text);
    return parsed ? parsed->bytes() : UUID::Bytes16{};
}

} // namespace

UUID FlowMetaData::filterFlowIdentifierFor(std::uint64_t socketCookie) {
    static const UUID::Bytes16 boot = bootID();
    UUID::Bytes16 bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = boot[i];
        bytes[8 + i] = static_cast<std::uint8_t>(socketCookie >> (56 - 8 * i));
    }
    return UUID(bytes);
}

namespace {

FlowMetaData withToken(system::ProcessID pid, const system::IdentitySource& identity, std::optional<Bytes> token) {
    FlowMetaData meta;
    meta.sourceAppAuditToken = std::move(token);
    if (meta.sourceAppAuditToken) {
        meta.sourceAppSigningIdentifier = identity.signingIdentifier(pid).value_or("");
    }
    return meta;
}

} // namespace

FlowMetaData FlowMetaData::ofProcess(system::ProcessID pid, const system::IdentitySource& identity,
                                     const system::ProcessTable& table) {
    return withToken(pid, identity, table.auditToken(pid));
}

FlowMetaData FlowMetaData::ofProcess(system::ProcessID pid, const system::IdentitySource& identity,
                                     system::AuditTokenCache& recent) {
    return withToken(pid, identity, recent.token(pid));
}

} // namespace muvelo::platform::provider
