// Feeds arbitrary bytes to the decoders of the messages between the app and the extension: the
// envelope, every payload record, the startup configuration and the start options' secrets. Every
// failure must be a DecodingError (no crash, no other exception, no unbounded recursion); an envelope
// that decodes must encode and decode to itself.
#include "platform/foundation/BoundedJSON.h"
#include "platform/provider/PlistJSON.h"
#include "shared/ipc/ErrorPayload.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/KillSwitchRouting.h"
#include "shared/ipc/ProxyPasswords.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/ipc/RequestPayloads.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T>
void decodeAs(std::string_view text) {
    try {
        (void)muvelo::json::decodeJSON<T>(text);
    } catch (const muvelo::json::DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 20) {
    case 0:
        try {
            const auto message = muvelo::IPCMessage::decode(text);
            if (muvelo::IPCMessage::decode(message.encoded()) != message) std::abort();
        } catch (const muvelo::json::DecodingError&) {
        }
        break;
    case 1: decodeAs<muvelo::SyncRulesPayload>(text); break;
    case 2: decodeAs<muvelo::DefaultRulePayload>(text); break;
    case 3: decodeAs<muvelo::SetLoggingPayload>(text); break;
    case 4: decodeAs<muvelo::SetDiscoveryModePayload>(text); break;
    case 5: decodeAs<muvelo::DNSConfigPayload>(text); break;
    case 6: decodeAs<muvelo::ProxySettingsPayload>(text); break;
    case 7: decodeAs<muvelo::TestProxyGroupPayload>(text); break;
    case 8: decodeAs<muvelo::StatsPayload>(text); break;
    case 9: decodeAs<muvelo::LogsPayload>(text); break;
    case 10: decodeAs<muvelo::ExtensionEventsPayload>(text); break;
    case 11: decodeAs<muvelo::LastStopReasonPayload>(text); break;
    case 12: decodeAs<muvelo::OwnConnectionsProbePayload>(text); break;
    case 13: decodeAs<muvelo::PacketFilterPayload>(text); break;
    case 14: decodeAs<muvelo::ErrorPayload>(text); break;
    case 15: decodeAs<muvelo::StartupConfiguration>(text); break;
    case 16: decodeAs<muvelo::RoutingConfiguration>(text); break;
    case 17:
        try {
            (void)muvelo::KillSwitchRoutingCoding<muvelo::RoutingConfiguration>::decode(muvelo::Bytes(text.begin(), text.end()));
        } catch (const muvelo::json::DecodingError&) {
        }
        break;
    default:
        // Start options as the host hands them over: a property-list dictionary from tagged JSON.
        if (auto parsed = muvelo::parseBoundedJSON(text)) {
            const auto options = muvelo::platform::provider::wire::dictionaryFromJSON(*parsed);
            (void)muvelo::ProxyPasswords::decodeStartOptions(options);
        }
        break;
    }
    return 0;
}
