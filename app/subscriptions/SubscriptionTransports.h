#pragma once

// The stream transport of a VMess, VLESS or Trojan proxy read from either vocabulary a subscription
// uses: the "network" key with its option maps in list entries, the "type" option and its companions in
// share links. The caller has chosen the stream's security; these keep it and fill in the rest. A
// refusal leaves the draft's stream as it was.

#include "app/entities/ProxyDraft.h"
#include "app/entities/SubscriptionContent.h"
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionYAML.h"
#include "shared/options/ProxyStreamOptions.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace muvelo::SubscriptionImport {

// The draft's type is set before the call: it decides whether HTTP header camouflage is allowed.
std::optional<SubscriptionSkipReason> entryTransport(const SubscriptionYAMLValue& entry, ProxyDraft& draft,
                                                     const StreamSecurity& security);
// The XHTTP extra JSON of an "xhttp-opts" value; none when it sets nothing or cannot be written.
std::optional<std::string> entryXHTTPExtra(const SubscriptionYAMLValue& xhttpOptions);
// The XMUX object of a mapping's "reuse-settings"; none when it would be empty.
std::optional<nlohmann::json> entryXMUX(const SubscriptionYAMLValue& mapping);
// The extra with "downloadSettings" added, checked as XHTTP settings; none when refused.
std::optional<std::string> entryDownloadSettings(const SubscriptionYAMLValue& download, const SubscriptionYAMLValue& entry,
                                                 const SubscriptionYAMLValue& xhttpOptions,
                                                 const std::optional<std::string>& extra);

// Options are read with `LinkParts::value`, so a link form's overrides come first.
std::optional<SubscriptionSkipReason> linkTransport(const LinkParts& link, ProxyDraft& draft, const StreamSecurity& security);

// The first ","-separated piece, trimmed of spaces and tabs; none when there is no text or it is empty.
std::optional<std::string> firstListItem(const std::optional<std::string>& text);

} // namespace muvelo::SubscriptionImport
