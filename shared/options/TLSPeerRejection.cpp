/*
 * Turns a certificate refusal into a message and into JSON with a single named case. The case
 * names written by to_json must match the list that from_json reads.
 */
#include "shared/options/TLSPeerRejection.h"

#include "shared/json/Coding.h"

namespace muvelo {

std::string TLSPeerRejection::reason() const {
    if (std::holds_alternative<CertificateMismatch>(value)) {
        return "no certificate in the server's chain matches the pinned fingerprint";
    }
    if (std::holds_alternative<PublicKeyMismatch>(value)) {
        return "the server certificate's public key does not match the pinned fingerprint";
    }
    // The two other alternatives have returned above, so std::get finds Untrusted here.
    return std::get<Untrusted>(value).text;
}

void to_json(nlohmann::json& j, const TLSPeerRejection& v) {
    json::Writer w(j);
    if (std::holds_alternative<TLSPeerRejection::PublicKeyMismatch>(v.value)) {
        w.singleCase("publicKeyMismatch");
    } else if (std::holds_alternative<TLSPeerRejection::CertificateMismatch>(v.value)) {
        w.singleCase("certificateMismatch");
    } else {
        // Only this case has a payload, its text under "_0", which from_json requires.
        w.singleCase("untrusted").set("_0", std::get<TLSPeerRejection::Untrusted>(v.value).text);
    }
}

void from_json(const nlohmann::json& j, TLSPeerRejection& v) {
    json::Reader r(j);
    // The index is the position in this list, so the order must agree with the switch: 0 is
    // publicKeyMismatch, 2 is untrusted and falls to default.
    auto c = r.singleCase({"publicKeyMismatch", "certificateMismatch", "untrusted"});
    switch (c.index) {
    case 0:
        v.value = TLSPeerRejection::PublicKeyMismatch{};
        break;
    case 1:
        v.value = TLSPeerRejection::CertificateMismatch{};
        break;
    default:
        v.value = TLSPeerRejection::Untrusted{c.payload.required<std::string>("_0")};
        break;
    }
}

} // namespace muvelo
