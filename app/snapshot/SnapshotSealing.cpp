#include "app/snapshot/SnapshotSealing.h"

#include "platform/foundation/Bytes.h"
#include "platform/store/ValueSealer.h"
#include "platform/system/FileRead.h"
#include "shared/json/Coding.h"

#include <algorithm>
#include <set>
#include <span>

namespace muvelo {

namespace {

using SealingJSON = nlohmann::json;

constexpr std::string_view sealingEntries = "proxies.";
// More names than this in a record is no record of ours.
constexpr std::size_t sealingMaximumFields = 64;

// Members whose reader requires a text: left out, they become empty (an absent secret) rather than
// making the whole entry unreadable.
bool sealingNeedsText(std::string_view field) {
    return field == "proxies.shadowsocks.shadowTLS.password" || field == "proxies.hysteria2.obfuscation.password";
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

std::string sealingEntryID(const SealingJSON& entry) {
    auto id = entry.find("id");
    return id != entry.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// The secret gone from the entry as if the document never held it; a password or link is then held
// elsewhere, which is what makes an import ask for it.
void sealingLeaveOut(SealingJSON& entry, SealingJSON& parent, const std::string& leaf, std::string_view field) {
    if (sealingNeedsText(field)) parent[leaf] = "";
    else parent.erase(leaf);
    if (field == "proxies.password" || field == "proxies.subscription.link") entry["passwordInKeychain"] = true;
}

std::string sealingContext(std::string_view field) { return std::string(SnapshotSealing::contextPrefix) + std::string(field); }

SealingJSON sealingRecordOf(const std::vector<SnapshotSealing::NotCarried>& list) {
    SealingJSON out = SealingJSON::array();
    for (const auto& item : list) out.push_back(SealingJSON{{"field", item.field}, {"id", item.id}});
    return out;
}

std::vector<SnapshotSealing::NotCarried> sealingRecordFrom(const SealingJSON& record) {
    std::vector<SnapshotSealing::NotCarried> list;
    if (!record.is_array()) json::detail::throwDataCorrupted("The record of secrets not carried is not a list.");
    for (const SealingJSON& item : record) {
        auto field = item.is_object() ? item.find("field") : item.end();
        auto id = item.is_object() ? item.find("id") : item.end();
        if (!item.is_object() || field == item.end() || id == item.end() || !field->is_string() || !id->is_string()) {
            json::detail::throwDataCorrupted("A secret not carried is not named by its entry and field.");
        }
        list.push_back({id->get<std::string>(), field->get<std::string>()});
    }
    return list;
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

namespace {

// Seals `document` in place; each secret left out goes from `carried` too, a copy of the plain document
// that then holds what a reader of this file gets.
std::vector<SnapshotSealing::NotCarried> sealingSeal(SealingJSON& document, SealingJSON* carried, platform::store::ValueSealer* sealer,
                                                     std::optional<std::string>& failure) {
    std::vector<SnapshotSealing::NotCarried> leftOut;
    bool refused = sealer == nullptr;
    if (refused) failure = "no key is at hand";
    auto proxies = document.find("proxies");
    if (proxies != document.end() && proxies->is_array()) {
        for (std::size_t index = 0; index < proxies->size(); ++index) {
            SealingJSON& entry = (*proxies)[index];
            if (!entry.is_object()) continue;
            for (const std::string& field : SnapshotSealing::secretFields()) {
                const std::vector<std::string> steps = sealingSteps(field);
                SealingJSON* parent = sealingParent(entry, steps);
                if (!parent) continue;
                auto value = parent->find(steps.back());
                if (value == parent->end() || value->is_null()) continue;
                if (!refused) {
                    const std::string plain = value->dump(-1, ' ', false, SealingJSON::error_handler_t::replace);
                    try {
                        const Bytes sealed = sealer->seal(
                            std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), sealingContext(field));
                        *value = base64Encoded(sealed);
                        continue;
                    } catch (const std::exception& error) {
                        // One refusal answers for the whole write: the key is not asked once per value.
                        refused = true;
                        failure = error.what();
                    }
                }
                leftOut.push_back({sealingEntryID(entry), field});
                sealingLeaveOut(entry, *parent, steps.back(), field);
                if (carried) {
                    SealingJSON& mirror = (*carried)["proxies"][index];
                    if (SealingJSON* mirrorParent = sealingParent(mirror, steps)) sealingLeaveOut(mirror, *mirrorParent, steps.back(), field);
                }
            }
        }
    }
    document[std::string(SnapshotSealing::sealedFieldsKey)] = SnapshotSealing::secretFields();
    if (!leftOut.empty()) document[std::string(SnapshotSealing::notCarriedKey)] = sealingRecordOf(leftOut);
    return leftOut;
}

} // namespace

std::vector<SnapshotSealing::NotCarried> SnapshotSealing::sealDocument(SealingJSON& document, platform::store::ValueSealer* sealer,
                                                                        std::optional<std::string>& failure) {
    return sealingSeal(document, nullptr, sealer, failure);
}

std::vector<SnapshotSealing::NotCarried> SnapshotSealing::openDocument(SealingJSON& document, platform::store::ValueSealer* sealer) {
    std::vector<NotCarried> notCarried;
    if (!document.is_object()) return notCarried;
    auto record = document.find(sealedFieldsKey);
    if (record == document.end()) return notCarried;
    if (!record->is_array() || record->size() > sealingMaximumFields) {
        json::detail::throwDataCorrupted("The record of sealed fields is not a list of fields.");
    }
    std::vector<std::string> fields;
    for (const SealingJSON& name : *record) {
        if (!name.is_string() || !name.get_ref<const std::string&>().starts_with(sealingEntries) ||
            name.get_ref<const std::string&>().size() <= sealingEntries.size()) {
            json::detail::throwDataCorrupted("The record of sealed fields names a field outside the entries.");
        }
        fields.push_back(name.get<std::string>());
    }
    if (auto written = document.find(notCarriedKey); written != document.end()) notCarried = sealingRecordFrom(*written);
    auto proxies = document.find("proxies");
    if (proxies != document.end() && proxies->is_array()) {
        for (SealingJSON& entry : *proxies) {
            if (!entry.is_object()) continue;
            for (const std::string& field : fields) {
                const std::vector<std::string> steps = sealingSteps(field);
                SealingJSON* parent = sealingParent(entry, steps);
                if (!parent) continue;
                auto value = parent->find(steps.back());
                if (value == parent->end() || value->is_null()) continue;
                // A text left empty for a secret the writer could not seal carries nothing to open.
                if (sealingNeedsText(field) && value->is_string() && value->get_ref<const std::string&>().empty()) continue;
                std::optional<SealingJSON> opened;
                if (sealer && value->is_string()) {
                    if (std::optional<Bytes> sealed = base64Decoded(value->get_ref<const std::string&>())) {
                        if (std::optional<Bytes> plain = sealer->open(*sealed, sealingContext(field))) {
                            try {
                                opened = json::parseJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
                            } catch (const json::DecodingError&) {
                            }
                        }
                    }
                }
                if (opened) {
                    *value = std::move(*opened);
                } else {
                    notCarried.push_back({sealingEntryID(entry), field});
                    sealingLeaveOut(entry, *parent, steps.back(), field);
                }
            }
        }
    }
    document.erase(std::string(sealedFieldsKey));
    document.erase(std::string(notCarriedKey));
    std::sort(notCarried.begin(), notCarried.end());
    notCarried.erase(std::unique(notCarried.begin(), notCarried.end()), notCarried.end());
    return notCarried;
}

std::string SnapshotSealing::carriedFingerprint(const ConfigSnapshot& carried, const std::vector<NotCarried>& notCarried) {
    std::vector<NotCarried> sorted = notCarried;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return ConfigSnapshot::fingerprint(carried) + "\n" + sealingRecordOf(sorted).dump();
}

SnapshotSealing::Written SnapshotSealing::write(const ConfigSnapshot& snapshot, platform::store::ValueSealer* sealer) {
    SealingJSON document = json::encode(snapshot);
    SealingJSON carried = document;
    Written written;
    written.leftOut = sealingSeal(document, &carried, sealer, written.sealingFailure);
    written.bytes = document.dump(2, ' ', false, SealingJSON::error_handler_t::replace);
    written.fingerprint = written.leftOut.empty()
                              ? carriedFingerprint(snapshot, {})
                              : carriedFingerprint(json::decode<ConfigSnapshot>(carried), written.leftOut);
    return written;
}

SnapshotSealing::Read SnapshotSealing::decodeOrThrow(std::string_view text, platform::store::ValueSealer* sealer) {
    SealingJSON document = json::parseJSON(text);
    Read read;
    read.wasSealed = document.is_object() && document.contains(sealedFieldsKey);
    read.notCarried = openDocument(document, sealer);
    read.snapshot = json::decode<ConfigSnapshot>(document);
    return read;
}

std::optional<SnapshotSealing::Read> SnapshotSealing::read(const std::string& path, platform::store::ValueSealer* sealer) {
    auto file = platform::system::readFile(path, ConfigSnapshot::maximumFileSize + 1);
    if (!file || file.value->size() > ConfigSnapshot::maximumFileSize) return std::nullopt;
    try {
        return decodeOrThrow(*file.value, sealer);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

} // namespace muvelo
