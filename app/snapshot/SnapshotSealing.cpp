#include "app/snapshot/SnapshotSealing.h"

#include "platform/crypto/Digest.h"
#include "platform/foundation/Bytes.h"
#include "platform/store/ValueSealer.h"
#include "platform/system/FileRead.h"
#include "shared/json/Coding.h"

#include <algorithm>
#include <map>
#include <span>

namespace muvelo {

SealedFileDamaged::SealedFileDamaged(std::optional<std::string> entry, std::string field, std::string damage)
    : json::DecodingError(json::DecodingError::Kind::dataCorrupted, {}, "The sealed file is damaged: " + damage),
      entry_(std::move(entry)), field_(std::move(field)), damage_(std::move(damage)) {}

namespace {

using SealingJSON = nlohmann::json;
using NotCarried = SnapshotSealing::NotCarried;

constexpr std::string_view sealingEntries = "proxies.";
// More names than this in a record is no record of ours.
constexpr std::size_t sealingMaximumFields = 64;
// The record's form this build writes; a file of a higher one is a newer build's.
constexpr std::int64_t sealingVersion = 2;
constexpr std::string_view sealingRecordContext = "snapshot.record";
// Every sealed value's text starts with "MVS1" in Base64 and is at least a nonce and a tag long:
// a value with this start is taken for a sealed one also where damage made it unreadable.
constexpr std::string_view sealingTextStart = "TVZTM";
constexpr std::size_t sealingTextMinimum = 44;

// Members whose reader requires a text: left out, they become empty (an absent secret) rather than
// making the whole entry unreadable.
bool sealingNeedsText(std::string_view field) {
    return field == "proxies.shadowsocks.shadowTLS.password" || field == "proxies.hysteria2.obfuscation.password";
}

bool sealingLooksSealed(const SealingJSON& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() >= sealingTextMinimum && text.starts_with(sealingTextStart);
}

// The member names below an entry: "proxies.tls.clientIdentity" gives {"tls", "clientIdentity"}.
std::vector<std::string> sealingSteps(std::string_view field) {
    std::vector<std::string> steps;
    std::string_view rest = field.substr(sealingEntries.size());
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        steps.emplace_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return steps;
}

// The object holding the member's value, when the entry has one there.
SealingJSON* sealingParent(SealingJSON& entry, const std::vector<std::string>& steps) {
    SealingJSON* at = &entry;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (!at->is_object()) return nullptr;
        auto next = at->find(steps[i]);
        if (next == at->end()) return nullptr;
        at = &*next;
    }
    return at->is_object() ? at : nullptr;
}

// Where an entry holds a value of `field`: not missing, not null, and not the empty text a member
// that needs one holds for a secret left out.
struct SealingSlot {
    SealingJSON* parent = nullptr;
    std::string leaf;
    SealingJSON* value = nullptr;
};
std::optional<SealingSlot> sealingSlot(SealingJSON& entry, const std::string& field) {
    const std::vector<std::string> steps = sealingSteps(field);
    if (steps.empty()) return std::nullopt;
    SealingJSON* parent = sealingParent(entry, steps);
    if (!parent) return std::nullopt;
    auto value = parent->find(steps.back());
    if (value == parent->end() || value->is_null()) return std::nullopt;
    if (sealingNeedsText(field) && value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
    return SealingSlot{parent, steps.back(), &*value};
}

std::string sealingEntryID(const SealingJSON& entry) {
    auto id = entry.find("id");
    return id != entry.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// The entry as the log names it: its name, else its identifier.
std::string sealingEntryName(const SealingJSON& entry) {
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) return name->get<std::string>();
    return sealingEntryID(entry);
}

[[noreturn]] void sealingDamaged(const SealingJSON* entry, const std::string& field, const std::string& what) {
    if (!entry) throw SealedFileDamaged(std::nullopt, field, what);
    const std::string name = sealingEntryName(*entry);
    throw SealedFileDamaged(name, field,
                            "the sealed " + std::string(SnapshotSealing::fieldName(field)) + " of \u201c" + name + "\u201d " + what);
}

// The secret gone from the entry as if the document never held it; a password or link is then held
// elsewhere, which is what makes an import ask for it.
void sealingLeaveOut(SealingJSON& entry, SealingSlot& slot, std::string_view field) {
    if (sealingNeedsText(field)) (*slot.parent)[slot.leaf] = "";
    else slot.parent->erase(slot.leaf);
    if (field == "proxies.password" || field == "proxies.subscription.link") entry["passwordInKeychain"] = true;
}

// The context a value was sealed under: its field alone in files before the record, its field and
// entry since, so that a value moved to another member or entry does not open.
std::string sealingFieldContext(std::string_view field) { return std::string(SnapshotSealing::contextPrefix) + std::string(field); }
std::string sealingBoundContext(std::string_view field, std::string_view id) { return sealingFieldContext(field) + "#" + std::string(id); }

std::optional<SealingJSON> sealingOpen(const SealingJSON& value, platform::store::ValueSealer& sealer, const std::string& context) {
    if (!value.is_string()) return std::nullopt;
    std::optional<Bytes> sealed = base64Decoded(value.get_ref<const std::string&>());
    if (!sealed) return std::nullopt;
    std::optional<Bytes> plain = sealer.open(*sealed, context);
    if (!plain) return std::nullopt;
    try {
        return json::parseJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

SealingJSON sealingRecordOf(const std::vector<NotCarried>& list, bool withReasons) {
    SealingJSON out = SealingJSON::array();
    for (const auto& item : list) {
        SealingJSON named{{"field", item.field}, {"id", item.id}};
        if (withReasons && !item.reason.empty()) named["reason"] = item.reason;
        out.push_back(std::move(named));
    }
    return out;
}

std::vector<NotCarried> sealingRecordFrom(const SealingJSON& record, const char* what) {
    std::vector<NotCarried> list;
    if (!record.is_array()) json::detail::throwDataCorrupted(std::string("The record of ") + what + " is not a list.");
    for (const SealingJSON& item : record) {
        auto field = item.is_object() ? item.find("field") : item.end();
        auto id = item.is_object() ? item.find("id") : item.end();
        if (!item.is_object() || field == item.end() || id == item.end() || !field->is_string() || !id->is_string() ||
            !field->get_ref<const std::string&>().starts_with(sealingEntries) ||
            field->get_ref<const std::string&>().size() <= sealingEntries.size()) {
            json::detail::throwDataCorrupted(std::string("An item of the record of ") + what + " is not named by its entry and field.");
        }
        NotCarried named{id->get<std::string>(), field->get<std::string>(), {}};
        if (auto reason = item.find("reason"); reason != item.end()) {
            if (!reason->is_string()) json::detail::throwDataCorrupted("A reason a secret is not carried is not a text.");
            named.reason = reason->get<std::string>();
        }
        list.push_back(std::move(named));
    }
    return list;
}

std::vector<NotCarried> sortedUnique(std::vector<NotCarried> list) {
    std::stable_sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// The list "sealedFields" holds, each a member below the entries.
std::vector<std::string> sealingNamedFields(const SealingJSON& record) {
    if (!record.is_array() || record.size() > sealingMaximumFields) {
        json::detail::throwDataCorrupted("The record of sealed fields is not a list of fields.");
    }
    std::vector<std::string> fields;
    for (const SealingJSON& name : record) {
        if (!name.is_string() || !name.get_ref<const std::string&>().starts_with(sealingEntries) ||
            name.get_ref<const std::string&>().size() <= sealingEntries.size()) {
            json::detail::throwDataCorrupted("The record of sealed fields names a field outside the entries.");
        }
        fields.push_back(name.get<std::string>());
    }
    return fields;
}

// What the record's seal covers, as its digest: the list of sealed values and everything beside it that
// tells a reader what the file holds.
std::string sealingCovered(const SealingJSON& document, const SealingJSON& values) {
    SealingJSON covered = SealingJSON::object();
    covered["version"] = sealingVersion;
    covered["values"] = values;
    for (std::string_view key : {SnapshotSealing::sealedFieldsKey, SnapshotSealing::notCarriedKey}) {
        if (auto member = document.find(key); member != document.end()) covered[std::string(key)] = *member;
    }
    const std::string text = covered.dump(-1, ' ', false, SealingJSON::error_handler_t::replace);
    const auto digest = platform::crypto::SHA256::hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::string(digest.begin(), digest.end());
}

// Refuses a value that looks sealed anywhere in an entry but under one of `sealedPaths`: a member name
// damaged, or a record that no longer names the field, would otherwise drop it or read it as clear.
void sealingRefuseStray(const SealingJSON& entry, const std::set<std::string>& sealedPaths) {
    std::vector<std::pair<const SealingJSON*, std::string>> pending{{&entry, std::string("proxies")}};
    while (!pending.empty()) {
        auto [at, path] = std::move(pending.back());
        pending.pop_back();
        if (at->is_object()) {
            for (const auto& [key, value] : at->items()) pending.emplace_back(&value, path + "." + key);
        } else if (at->is_array()) {
            for (const SealingJSON& value : *at) pending.emplace_back(&value, path + "[]");
        } else if (sealingLooksSealed(*at) && !sealedPaths.contains(path)) {
            sealingDamaged(&entry, path, "sits where the file names no sealed value");
        }
    }
}

std::vector<SealingJSON*> sealingEntriesOf(SealingJSON& document) {
    std::vector<SealingJSON*> entries;
    auto proxies = document.find("proxies");
    if (proxies == document.end() || !proxies->is_array()) return entries;
    for (SealingJSON& entry : *proxies) {
        if (entry.is_object()) entries.push_back(&entry);
    }
    return entries;
}

// A file with "sealedFields" alone, as builds before the record wrote it: each listed value opens under
// its field's context, and one that does not is not carried.
void sealingOpenNamed(SealingJSON& document, platform::store::ValueSealer* sealer, std::vector<NotCarried>& notCarried) {
    const std::vector<std::string> fields = sealingNamedFields(document[std::string(SnapshotSealing::sealedFieldsKey)]);
    const std::set<std::string> paths(fields.begin(), fields.end());
    const std::vector<SealingJSON*> entries = sealingEntriesOf(document);
    for (const SealingJSON* entry : entries) sealingRefuseStray(*entry, paths);
    for (SealingJSON* entry : entries) {
        const std::string id = sealingEntryID(*entry);
        for (const std::string& field : fields) {
            std::optional<SealingSlot> slot = sealingSlot(*entry, field);
            if (!slot) continue;
            std::optional<SealingJSON> opened = sealer ? sealingOpen(*slot->value, *sealer, sealingFieldContext(field)) : std::nullopt;
            // A value bound to its entry comes from a file with the record: here without it, the record was lost.
            if (!opened && sealer && sealingOpen(*slot->value, *sealer, sealingBoundContext(field, id))) {
                sealingDamaged(nullptr, field, "its record of sealed secrets is missing");
            }
            if (opened) {
                *slot->value = std::move(*opened);
            } else {
                notCarried.push_back({id, field, {}});
                sealingLeaveOut(*entry, *slot, field);
            }
        }
    }
}

// A file with the record: every value it seals is named there, every one named is found, and under the
// key that opens the record every one opens.
void sealingOpenBound(SealingJSON& document, platform::store::ValueSealer* sealer, std::vector<NotCarried>& notCarried) {
    const SealingJSON& record = document[std::string(SnapshotSealing::recordKey)];
    if (!record.is_object()) json::detail::throwDataCorrupted("The record of sealed values is not an object.");
    auto version = record.find("version");
    if (version == record.end() || !version->is_number_integer()) {
        json::detail::throwDataCorrupted("The record of sealed values has no version.");
    }
    if (version->is_number_unsigned() ? version->get<std::uint64_t>() > std::uint64_t(sealingVersion)
                                      : version->get<std::int64_t>() > sealingVersion) {
        json::detail::throwDataCorrupted("The secrets are sealed in a form a newer version of Muvelo writes.");
    }
    if (version->get<std::int64_t>() != sealingVersion) json::detail::throwDataCorrupted("The record of sealed values has an unknown version.");
    auto values = record.find("values");
    if (values == record.end()) json::detail::throwDataCorrupted("The record of sealed values has no list of values.");
    const std::vector<NotCarried> named = sealingRecordFrom(*values, "sealed values");
    const std::set<std::string> fields(SnapshotSealing::secretFields().begin(), SnapshotSealing::secretFields().end());
    // A field this build does not seal is a newer build's, which would have raised the version.
    for (const NotCarried& item : named) {
        if (!fields.contains(item.field)) json::detail::throwDataCorrupted("The record of sealed values names a field that is not sealed.");
    }
    if (auto listed = document.find(SnapshotSealing::sealedFieldsKey); listed != document.end()) (void)sealingNamedFields(*listed);

    struct Found {
        SealingJSON* entry;
        SealingSlot slot;
        std::string field;
        std::string id;
    };
    std::map<std::pair<std::string, std::string>, bool> seen;
    for (const NotCarried& item : named) {
        if (!seen.emplace(std::pair(item.id, item.field), false).second) {
            json::detail::throwDataCorrupted("The record of sealed values names a value twice.");
        }
    }
    std::vector<Found> found;
    const std::vector<SealingJSON*> entries = sealingEntriesOf(document);
    for (SealingJSON* entry : entries) {
        sealingRefuseStray(*entry, fields);
        const std::string id = sealingEntryID(*entry);
        for (const std::string& field : fields) {
            std::optional<SealingSlot> slot = sealingSlot(*entry, field);
            if (!slot) continue;
            auto listed = seen.find(std::pair(id, field));
            // A value in a sealed field is sealed or damage, never a clear secret.
            if (listed == seen.end()) sealingDamaged(entry, field, "is not named by the file's record");
            if (listed->second) sealingDamaged(entry, field, "is found twice");
            listed->second = true;
            found.push_back({entry, *slot, field, id});
        }
    }
    for (const NotCarried& item : named) {
        if (seen[std::pair(item.id, item.field)]) continue;
        const auto holder = std::find_if(entries.begin(), entries.end(), [&](const SealingJSON* e) { return sealingEntryID(*e) == item.id; });
        if (holder == entries.end()) sealingDamaged(nullptr, item.field, "names a sealed value of an entry the file does not hold");
        sealingDamaged(*holder, item.field, "is missing");
    }

    std::vector<std::optional<SealingJSON>> opened(found.size());
    bool recordOpens = false;
    if (sealer) {
        auto seal = record.find("seal");
        if (seal != record.end() && seal->is_string()) {
            if (std::optional<Bytes> sealed = base64Decoded(seal->get_ref<const std::string&>())) {
                if (std::optional<Bytes> covered = sealer->open(*sealed, sealingRecordContext)) {
                    if (std::string_view(reinterpret_cast<const char*>(covered->data()), covered->size()) !=
                        sealingCovered(document, *values)) {
                        sealingDamaged(nullptr, {}, "its record of sealed secrets does not match the file");
                    }
                    recordOpens = true;
                }
            }
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            opened[i] = sealingOpen(*found[i].slot.value, *sealer, sealingBoundContext(found[i].field, found[i].id));
        }
    }
    const bool anyOpened = std::any_of(opened.begin(), opened.end(), [](const auto& value) { return value.has_value(); });
    // The key that opens one of them is the file's: the record that does not open under it is damaged.
    if (!recordOpens && anyOpened) sealingDamaged(nullptr, {}, "its record of sealed secrets does not open");
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (recordOpens && !opened[i]) sealingDamaged(found[i].entry, found[i].field, "does not open");
    }
    // From here on nothing throws: the document is changed only once it is known to be whole.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (opened[i]) {
            *found[i].slot.value = std::move(*opened[i]);
        } else {
            notCarried.push_back({found[i].id, found[i].field, {}});
            sealingLeaveOut(*found[i].entry, found[i].slot, found[i].field);
        }
    }
}

} // namespace

const std::vector<std::string>& SnapshotSealing::secretFields() {
    // What the store seals, and the credentials it keeps in the clear beside them: the password member
    // is also the VMess and VLESS user's UUID, and a subscription's link carries its token.
    static const std::vector<std::string> fields{
        "proxies.password",           "proxies.shadowsocks.shadowTLS.password", "proxies.hysteria2.obfuscation.password",
        "proxies.ssh.privateKey",     "proxies.tls.clientIdentity",             "proxies.subscription.link",
    };
    return fields;
}

std::string_view SnapshotSealing::fieldName(std::string_view field) {
    if (field == "proxies.password") return "password";
    if (field == "proxies.shadowsocks.shadowTLS.password") return "ShadowTLS password";
    if (field == "proxies.hysteria2.obfuscation.password") return "obfuscation password";
    if (field == "proxies.ssh.privateKey") return "SSH private key";
    if (field == "proxies.tls.clientIdentity") return "client certificate";
    if (field == "proxies.subscription.link") return "subscription link";
    return field.starts_with(sealingEntries) ? field.substr(sealingEntries.size()) : field;
}

namespace {

// Seals `document` in place, or leaves every secret out when one cannot be sealed; each secret left out
// goes from `carried` too, a copy of the plain document that then holds what a reader of this file gets.
std::vector<NotCarried> sealingSeal(SealingJSON& document, SealingJSON* carried, platform::store::ValueSealer* sealer,
                                    std::optional<std::string>& failure, const std::vector<NotCarried>& unreadable) {
    const std::vector<NotCarried> told = sortedUnique(unreadable);
    // The record beside the values; its seal is made only over values sealed, a refusal throwing.
    const auto finish = [&](SealingJSON& into, const std::vector<NotCarried>& values, const std::vector<NotCarried>& leftOut) {
        into[std::string(SnapshotSealing::sealedFieldsKey)] = SnapshotSealing::secretFields();
        if (!leftOut.empty()) into[std::string(SnapshotSealing::notCarriedKey)] = sealingRecordOf(leftOut, true);
        SealingJSON record{{"version", sealingVersion}, {"values", sealingRecordOf(values, false)}};
        if (!values.empty()) {
            const std::string covered = sealingCovered(into, record["values"]);
            const Bytes seal = sealer->seal(std::span(reinterpret_cast<const std::uint8_t*>(covered.data()), covered.size()),
                                            sealingRecordContext);
            record["seal"] = base64Encoded(seal);
        }
        into[std::string(SnapshotSealing::recordKey)] = std::move(record);
    };
    if (sealer) {
        SealingJSON attempt = document;
        try {
            std::vector<NotCarried> values;
            for (SealingJSON* entry : sealingEntriesOf(attempt)) {
                const std::string id = sealingEntryID(*entry);
                for (const std::string& field : SnapshotSealing::secretFields()) {
                    std::optional<SealingSlot> slot = sealingSlot(*entry, field);
                    if (!slot) continue;
                    const std::string plain = slot->value->dump(-1, ' ', false, SealingJSON::error_handler_t::replace);
                    const Bytes sealed = sealer->seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                                                      sealingBoundContext(field, id));
                    *slot->value = base64Encoded(sealed);
                    values.push_back({id, field, {}});
                }
            }
            std::sort(values.begin(), values.end());
            finish(attempt, values, told);
            document = std::move(attempt);
            return told;
        } catch (const std::exception& error) {
            // One refusal answers for the whole write: the key is not asked once per value.
            failure = error.what();
        }
    } else {
        failure = "no key is at hand";
    }
    std::vector<NotCarried> leftOut = told;
    const std::vector<SealingJSON*> entries = sealingEntriesOf(document);
    std::vector<SealingJSON*> mirrors = carried ? sealingEntriesOf(*carried) : std::vector<SealingJSON*>();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        SealingJSON& entry = *entries[index];
        for (const std::string& field : SnapshotSealing::secretFields()) {
            std::optional<SealingSlot> slot = sealingSlot(entry, field);
            if (!slot) continue;
            leftOut.push_back({sealingEntryID(entry), field, *failure});
            sealingLeaveOut(entry, *slot, field);
            if (index < mirrors.size()) {
                if (std::optional<SealingSlot> mirror = sealingSlot(*mirrors[index], field)) sealingLeaveOut(*mirrors[index], *mirror, field);
            }
        }
    }
    leftOut = sortedUnique(std::move(leftOut));
    // Nothing is sealed, so the record carries no seal: a reader finds every value left out.
    finish(document, {}, leftOut);
    return leftOut;
}

} // namespace

std::vector<NotCarried> SnapshotSealing::sealDocument(SealingJSON& document, platform::store::ValueSealer* sealer,
                                                      std::optional<std::string>& failure, const std::vector<NotCarried>& unreadable) {
    return sealingSeal(document, nullptr, sealer, failure, unreadable);
}

std::vector<NotCarried> SnapshotSealing::openDocument(SealingJSON& document, platform::store::ValueSealer* sealer) {
    std::vector<NotCarried> notCarried;
    if (!document.is_object()) return notCarried;
    if (auto written = document.find(notCarriedKey); written != document.end()) notCarried = sealingRecordFrom(*written, "secrets not carried");
    if (document.contains(recordKey)) {
        sealingOpenBound(document, sealer, notCarried);
    } else if (document.contains(sealedFieldsKey)) {
        sealingOpenNamed(document, sealer, notCarried);
    } else {
        // An older file in the clear: whatever looks sealed in it is not its own secret.
        for (const SealingJSON* entry : sealingEntriesOf(document)) sealingRefuseStray(*entry, {});
    }
    document.erase(std::string(recordKey));
    document.erase(std::string(sealedFieldsKey));
    document.erase(std::string(notCarriedKey));
    return sortedUnique(std::move(notCarried));
}

std::optional<SnapshotSealing::Inventory> SnapshotSealing::inventory(std::string_view text) {
    SealingJSON document;
    try {
        document = json::parseJSON(text);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
    if (!document.is_object() || !document.contains("proxies")) return std::nullopt;
    Inventory found;
    for (SealingJSON* entry : sealingEntriesOf(document)) {
        const std::string id = sealingEntryID(*entry);
        for (const std::string& field : secretFields()) {
            if (sealingSlot(*entry, field)) found.held.insert({id, field, {}});
        }
    }
    if (auto written = document.find(notCarriedKey); written != document.end()) {
        try {
            for (NotCarried& item : sealingRecordFrom(*written, "secrets not carried")) found.notCarried.insert(std::move(item));
        } catch (const json::DecodingError&) {
            return std::nullopt;
        }
    }
    return found;
}

std::string SnapshotSealing::carriedFingerprint(const ConfigSnapshot& carried, const std::vector<NotCarried>& notCarried) {
    return ConfigSnapshot::fingerprint(carried) + "\n" + sealingRecordOf(sortedUnique(notCarried), false).dump();
}

SnapshotSealing::Written SnapshotSealing::write(const ConfigSnapshot& snapshot, platform::store::ValueSealer* sealer,
                                                const std::vector<NotCarried>& unreadable) {
    SealingJSON document = json::encode(snapshot);
    SealingJSON carried = document;
    Written written;
    written.leftOut = sealingSeal(document, &carried, sealer, written.sealingFailure, unreadable);
    written.bytes = document.dump(2, ' ', false, SealingJSON::error_handler_t::replace);
    written.fingerprint = written.leftOut.empty()
                              ? carriedFingerprint(snapshot, {})
                              : carriedFingerprint(json::decode<ConfigSnapshot>(carried), written.leftOut);
    return written;
}

SnapshotSealing::Read SnapshotSealing::decodeOrThrow(std::string_view text, platform::store::ValueSealer* sealer) {
    SealingJSON document = json::parseJSON(text);
    Read read;
    read.wasSealed = document.is_object() && (document.contains(sealedFieldsKey) || document.contains(recordKey));
    read.notCarried = openDocument(document, sealer);
    read.snapshot = json::decode<ConfigSnapshot>(document);
    return read;
}

std::optional<SnapshotSealing::Read> SnapshotSealing::read(const std::string& path, platform::store::ValueSealer* sealer,
                                                           std::optional<std::string>* damage) {
    auto file = platform::system::readFile(path, ConfigSnapshot::maximumFileSize + 1);
    if (!file || file.value->size() > ConfigSnapshot::maximumFileSize) return std::nullopt;
    try {
        return decodeOrThrow(*file.value, sealer);
    } catch (const SealedFileDamaged& error) {
        if (damage) *damage = error.damage();
        return std::nullopt;
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

} // namespace muvelo
