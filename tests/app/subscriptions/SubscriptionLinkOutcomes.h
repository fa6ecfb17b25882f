#pragma once

// What the import makes of one share link: the reader's skipped entry, or its candidate checked into a
// node (or refused by the check) with the secret kept apart. Link tables state their rows this way, so
// a row reads as the node a subscription ends up with.

#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionShareLinks.h"

#include <optional>
#include <string>
#include <variant>

namespace muvelo::linkoutcomes {

struct Outcome {
    SubscriptionImport::Checked checked;
    std::optional<std::string> secret;  // none for a skipped entry
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline Outcome node(SubscriptionNode value, std::optional<std::string> secret) { return Outcome{std::move(value), std::move(secret)}; }

inline Outcome skipped(std::optional<std::string> name, std::string type, SubscriptionSkipReason::Kind kind, std::string text) {
    return Outcome{SubscriptionSkippedNode{std::move(name), std::move(type), SubscriptionSkipReason{kind, std::move(text)}}, std::nullopt};
}

inline std::optional<Outcome> outcomeOf(const std::optional<SubscriptionImport::Entry>& entry) {
    if (!entry) return std::nullopt;
    if (const auto* skip = std::get_if<SubscriptionSkippedNode>(&*entry)) return Outcome{*skip, std::nullopt};
    const auto& candidate = std::get<SubscriptionImport::Candidate>(*entry);
    auto checked = SubscriptionImport::check(candidate);
    if (std::holds_alternative<SubscriptionSkippedNode>(checked)) return Outcome{std::move(checked), std::nullopt};
    return Outcome{std::move(checked), candidate.secret};
}

inline std::optional<Outcome> linkOutcome(std::string_view line) { return outcomeOf(SubscriptionImport::parseShareLink(line)); }

inline std::string described(const std::optional<Outcome>& outcome) {
    if (!outcome) return "no entry";
    if (const auto* skip = std::get_if<SubscriptionSkippedNode>(&outcome->checked)) {
        return "skipped name=" + skip->name.value_or("(none)") + " type=" + skip->type.value_or("(none)") + " kind=" +
               std::to_string(static_cast<int>(skip->reason.kind)) + " text=" + skip->reason.value;
    }
    const auto& node = std::get<SubscriptionNode>(outcome->checked);
    std::string text = "node name=" + node.name + " host=" + node.host + " port=" + std::to_string(node.port) +
                       " secret=" + outcome->secret.value_or("(none)") + " udp=" +
                       (node.statedUDP ? (*node.statedUDP ? "true" : "false") : "(none)") +
                       " sni=" + node.tls.serverName.value_or("(none)") + " insecure=" + (node.tls.skipsCertificateVerification ? "yes" : "no");
    if (node.stream) {
        text += " transport=" + std::string(rawValue(node.stream->transport)) + " path=" + node.stream->path +
                " host=" + node.stream->host.value_or("(none)") + " security=" + std::to_string(node.stream->security.value.index());
    }
    return text;
}

} // namespace muvelo::linkoutcomes
