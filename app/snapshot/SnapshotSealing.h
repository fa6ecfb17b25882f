#pragma once

// The secrets of a snapshot as the automatic files keep them ("config-snapshot.json", the archive of
// automatic backups, the safety copy before an import): each secret member of an entry is sealed by the
// store's sealer, bound to a context naming the member ("snapshot.proxies.password"), and written as the
// Base64 text of the sealed bytes. The document says so beside them: "sealedFields" lists the members
// sealed in this file ("proxies.password", ...), and "notCarried" names each secret left out because
// no key was at hand. A document without "sealedFields" is an older one in the clear and reads as it is.
//
// Reading opens each sealed value; one that does not open (another key, no key, damage) is not carried:
// it is left out as if the document never held it, a password or link then marked as held elsewhere,
// so the import asks for it as for any secret a document lacks. A sealed value is never taken as clear.

#include "app/snapshot/ConfigSnapshot.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

namespace platform::store {
class ValueSealer;
}

struct SnapshotSealing {
    static constexpr std::string_view sealedFieldsKey = "sealedFields";
    static constexpr std::string_view notCarriedKey = "notCarried";
    static constexpr std::string_view contextPrefix = "snapshot.";

    // A secret of one entry that the document does not hold readably.
    struct NotCarried {
        std::string id;    // the entry's identifier text
        std::string field; // "proxies.password", ...
        friend auto operator<=>(const NotCarried&, const NotCarried&) = default;
    };

    // The secret members of an entry of "proxies", from the document's root ("proxies.password").
    static const std::vector<std::string>& secretFields();

    struct Written {
        std::string bytes;
        // Equal for equal content carried, whatever the nonces; kept in memory, never written.
        std::string fingerprint;
        std::vector<NotCarried> leftOut;
        // Why secrets were left out (the sealer's refusal), when they were.
        std::optional<std::string> sealingFailure;
    };
    // The file form of `snapshot`; with no sealer, or one that refuses, every secret is left out.
    // Throws json::EncodingError.
    static Written write(const ConfigSnapshot& snapshot, platform::store::ValueSealer* sealer);

    // In place on a snapshot's JSON object: seals every secret (after the first refusal, leaves the rest
    // out without asking again) and adds the record. What was left out, in order.
    static std::vector<NotCarried> sealDocument(nlohmann::json& document, platform::store::ValueSealer* sealer,
                                                std::optional<std::string>& failure);
    // In place: opens what the record says is sealed and removes the record; what is not carried, in
    // order (those the writer left out too). Throws json::DecodingError for a record that is malformed.
    static std::vector<NotCarried> openDocument(nlohmann::json& document, platform::store::ValueSealer* sealer);

    // The content fingerprint of a snapshot holding what was carried, beside the list of what was not.
    static std::string carriedFingerprint(const ConfigSnapshot& carried, const std::vector<NotCarried>& notCarried);

    struct Read {
        ConfigSnapshot snapshot;
        std::vector<NotCarried> notCarried;
        bool wasSealed = false; // the document had the record (false: an older file in the clear)
        std::string fingerprint() const { return carriedFingerprint(snapshot, notCarried); }
    };
    // Throws json::DecodingError for the first fault.
    static Read decodeOrThrow(std::string_view text, platform::store::ValueSealer* sealer);
    // None when the file cannot be read, is larger than ConfigSnapshot::maximumFileSize or does not decode.
    static std::optional<Read> read(const std::string& path, platform::store::ValueSealer* sealer);
};

} // namespace muvelo
