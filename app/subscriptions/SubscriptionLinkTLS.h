#pragma once

// The TLS and REALITY options a share link states in its options.

#include "app/entities/SubscriptionContent.h"
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/RealityOptions.h"

#include <variant>

namespace muvelo::SubscriptionImport {

// Server name ("sni", else "peer"), ALPN, pins and whether the certificate is checked; never fails.
// The first present of "allowInsecure", "insecure", "allow_insecure" and "skip-cert-verify" decides
// the check, so a node that skips it carries that in its options for the views to show.
ProxyTLSOptions linkTLSOptions(const LinkParts& link);

// The REALITY options of a link: server name, public key and short identifier (a key or identifier
// that does not parse gives empty bytes, for the candidate check to judge). Refused when the link
// asks for ML-DSA-65 verification ("pqv"), which this system does not do.
std::variant<RealityOptions, SubscriptionSkipReason> linkReality(const LinkParts& link);

} // namespace muvelo::SubscriptionImport
