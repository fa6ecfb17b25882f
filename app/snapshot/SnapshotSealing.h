#pragma once

// The secrets of a snapshot as the automatic files keep them ("config-snapshot.json", the archive of
// automatic backups, the safety copy before an import): each secret member of an entry is sealed by the
// store's sealer, bound to a context naming the member and the entry ("snapshot.proxies.password#<id>"),
// and written as the Base64 text of the sealed bytes. Beside them the document keeps its record:
// "sealing" names every value it seals by entry and field and carries a seal over that list, over
// "notCarried" (each secret left out, with why: no key at hand, or one the store could not read) and
// over "sealedFields" (the fields sealed, kept for older builds, which then leave every value out
// rather than read it as clear).
//
// Reading opens each sealed value. A file whose record and values disagree (a value its record does not
// name, a named one missing, a sealed value under a member that holds none, a record or value that does
// not open under the key that opens the others) is damaged: it is refused whole, never read in part.
// Under another key or none every sealed value is not carried: left out, a password or link then
// marked as held elsewhere, so the import asks for it as for any secret a document lacks.
//
// Files written before the record came read as they did: those with "sealedFields" alone open each
// listed value under its field's context, those with neither are older files in the clear. In both a
// value that looks sealed where the file claims none is refused, never taken as clear.

#include "app/snapshot/ConfigSnapshot.h"
#include "shared/json/CodingError.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace muvelo {

namespace platform::store {
class ValueSealer;
}

// A sealed file whose record of its secrets and its sealed values disagree: none of its secrets can be
// trusted, so none of it is read.
class SealedFileDamaged : public json::DecodingError {
public:
    // `entry`: the name of the entry whose secret is concerned; none when the record itself is.
    SealedFileDamaged(std::optional<std::string> entry, std::string field, std::string damage);

    const std::optional<std::string>& entry() const noexcept { return entry_; }
    const std::string& field() const noexcept { return field_; }
    // What is wrong, for the log: "the sealed password of “Trojan” does not open".
    const std::string& damage() const noexcept { return damage_; }

private:
    std::optional<std::string> entry_;
    std::string field_;
    std::string damage_;
};

struct SnapshotSealing {
    static constexpr std::string_view sealedFieldsKey = "sealedFields";
    static constexpr std::string_view notCarriedKey = "notCarried";
    static constexpr std::string_view recordKey = "sealing";
    static constexpr std::string_view contextPrefix = "snapshot.";

    // A secret of one entry that the document does not hold readably.
    struct NotCarried {
        std::string id;     // the entry's identifier text
        std::string field;  // "proxies.password", ...
        // Why the writer left it out, when it said ("no key is at hand", ...); a note, not part of
        // what is compared.
        std::string reason;
        friend bool operator==(const NotCarried& a, const NotCarried& b) { return a.id == b.id && a.field == b.field; }
        friend auto operator<=>(const NotCarried& a, const NotCarried& b) {
            return std::tie(a.id, a.field) <=> std::tie(b.id, b.field);
        }
    };

    // The secret members of an entry of "proxies", from the document's root ("proxies.password").
    static const std::vector<std::string>& secretFields();
    // The member's name for the log ("password", "SSH private key", ...).
    static std::string_view fieldName(std::string_view field);

    struct Written {
        std::string bytes;
        // Equal for equal content carried, whatever the nonces; kept in memory, never written.
        std::string fingerprint;
        // What the file does not carry: left out for want of a key, and those the writer was told
        // it cannot read.
        std::vector<NotCarried> leftOut;
        // Why secrets were left out (the sealer's refusal), when they were.
        std::optional<std::string> sealingFailure;
    };
    // The file form of `snapshot`; with no sealer, or one that refuses, every secret is left out.
    // `unreadable` names secrets the snapshot lacks because its source could not read them: they go
    // into "notCarried" with their reasons. Throws json::EncodingError.
    static Written write(const ConfigSnapshot& snapshot, platform::store::ValueSealer* sealer,
                         const std::vector<NotCarried>& unreadable = {});

    // In place on a snapshot's JSON object: seals every secret (one refusal leaves them all out) and
    // adds the record, `unreadable` among what it does not carry. What was left out, in order.
    static std::vector<NotCarried> sealDocument(nlohmann::json& document, platform::store::ValueSealer* sealer,
                                                std::optional<std::string>& failure, const std::vector<NotCarried>& unreadable = {});
    // In place: opens what the record says is sealed and removes the record; what is not carried, in
    // order (those the writer left out too). Throws SealedFileDamaged for a file whose record and
    // values disagree, json::DecodingError for a record that is malformed.
    static std::vector<NotCarried> openDocument(nlohmann::json& document, platform::store::ValueSealer* sealer);

    // What a file holds of the secrets, read from its form alone (no key): the values it holds, sealed
    // or in clear, and those it says it does not carry; none when it is no snapshot document.
    struct Inventory {
        std::set<NotCarried> held;
        std::set<NotCarried> notCarried;
    };
    static std::optional<Inventory> inventory(std::string_view text);

    // The content fingerprint of a snapshot holding what was carried, beside the list of what was not.
    static std::string carriedFingerprint(const ConfigSnapshot& carried, const std::vector<NotCarried>& notCarried);

    struct Read {
        ConfigSnapshot snapshot;
        std::vector<NotCarried> notCarried;
        bool wasSealed = false; // the document had a record (false: an older file in the clear)
        std::string fingerprint() const { return carriedFingerprint(snapshot, notCarried); }
    };
    // Throws json::DecodingError (SealedFileDamaged among them) for the first fault.
    static Read decodeOrThrow(std::string_view text, platform::store::ValueSealer* sealer);
    // None when the file cannot be read, is larger than ConfigSnapshot::maximumFileSize or does not
    // decode; `damage`, when given, then says what is damaged in a sealed file that was refused.
    static std::optional<Read> read(const std::string& path, platform::store::ValueSealer* sealer,
                                    std::optional<std::string>* damage = nullptr);
};

} // namespace muvelo
