#pragma once

// The values the proxy editor keeps for the parts the configuration's helpers read: the front-proxy
// picker's choices and the stream part of the form (transport, security, header lines, early data,
// VLESS flow and encryption as typed). Least version: the proxy draft and its editor complete it.

#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyDraft.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/VLESSOptions.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

struct FrontProxyChoices {
    std::vector<OutboundDirectory::Entry> groups;
    std::vector<OutboundDirectory::Entry> proxies;

    // What leads from one outbound to another: a proxy's front proxy, a group's entry members.
    struct Links {
        std::map<UUID, std::optional<UUID>> frontProxies;
        std::map<UUID, std::vector<UUID>> members;
    };

    // The groups and proxy servers that can carry the edited proxy: none whose front proxies or
    // members lead back to it, except the one chosen now. Adding (no edited id), every one.
    static FrontProxyChoices make(const std::vector<OutboundDirectory::Entry>& proxies,
                                  const std::vector<OutboundDirectory::Entry>& groups, const std::optional<UUID>& edited,
                                  const std::optional<UUID>& current, const Links& links);
    friend bool operator==(const FrontProxyChoices&, const FrontProxyChoices&) = default;

    // The picker's sections: the groups, then the proxies, each only when it holds an entry.
    static std::vector<std::vector<OutboundDirectory::Entry>> sections(const FrontProxyChoices& choices);
};

struct ProxyStreamFormFields {
    enum class Security { none, tls, reality };

    ProxyStreamOptions stream;
    std::string headersText;
    std::string earlyDataText;
    ProxyDraft::RealityFields reality;
    VLESSFlow flow = VLESSFlow::none;
    std::string encryptionText;

    // A stored proxy's stream state: its stream, its headers as lines, its early data as digits (empty
    // for 0), its REALITY fields, its VLESS flow and encryption text.
    static ProxyStreamFormFields fromDraft(const ProxyDraft& draft);
    // The stream as the editor stores it: headers and early data read from their texts (empty or 0
    // when they do not read), and REALITY forcing a TCP transport unless it is gRPC or XHTTP.
    static ProxyStreamOptions resolvedStream(const ProxyStreamFormFields& fields);
    // The flow (kept only where it can work) and the trimmed encryption text (none when blank).
    static std::pair<VLESSFlow, std::optional<std::string>> vlessOptions(const ProxyStreamFormFields& fields);
    // TCP and gRPC always; the other transports with readable header lines and early data.
    static bool isWellFormed(const ProxyStreamFormFields& fields);
    static Security securityChoice(const ProxyStreamFormFields& fields);
    // Setting it: REALITY is made from the form's REALITY fields.
    static void setSecurityChoice(ProxyStreamFormFields& fields, Security security);
    // The early data as typed, spaces and tabs trimmed: 0 for nothing, a decimal number, else none.
    static std::optional<std::int64_t> earlyData(const ProxyStreamFormFields& fields);
};

} // namespace muvelo
