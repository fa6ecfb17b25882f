/*
 * Decides whether a store's recorded schema version is too new for the version the caller passes
 * in. verdict asks recordedVersion, which reads the store's metadata and puts each identifier
 * through parseVersion, and it refuses when the highest version found exceeds the current one. A
 * version that cannot be determined refuses nothing. No state is kept between calls.
 */
#include "app/store/ConfigurationStoreGate.h"

#include "platform/store/StoreError.h"
#include "platform/store/StoreMetadata.h"
#include "platform/system/FileRead.h"

#include <charconv>
#include <vector>

namespace muvelo {

using platform::store::SchemaVersion;

ConfigurationStoreGate::Verdict ConfigurationStoreGate::verdict(const std::string& storeURL, const SchemaVersion& current) {
    std::optional<SchemaVersion> recorded = recordedVersion(storeURL);
    if (recorded && current < *recorded) return Verdict::refused(*recorded);
    return Verdict::open();
}

std::optional<SchemaVersion> ConfigurationStoreGate::recordedVersion(const std::string& storeURL) {
    if (!platform::system::pathExists(storeURL)) return std::nullopt;
    std::vector<std::string> identifiers;
    try {
        identifiers = platform::store::StoreMetadata::read(storeURL).versionIdentifiers;
    } catch (const platform::store::StoreError&) {
        // Unreadable metadata ends as no version, so verdict lets the launch go on to the open,
        // which has its own handling of damaged stores.
        return std::nullopt;
    }
    std::optional<SchemaVersion> highest;
    for (const auto& identifier : identifiers) {
        auto version = parseVersion(identifier);
        // Compared as numbers: of 9.0.0 and 11.0.0 this keeps 11.0.0, where text order would keep
        // 9.0.0. Identifiers that do not parse are skipped.
        if (version && (!highest || *highest < *version)) highest = version;
    }
    return highest;
}

std::optional<SchemaVersion> ConfigurationStoreGate::parseVersion(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
        if (parts.size() > 3) return std::nullopt;
    }
    if (parts.empty() || parts.size() > 3) return std::nullopt;
    std::int64_t numbers[3] = {0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        bool negative = false;
        if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
            negative = part[0] == '-';
            part.remove_prefix(1);
        }
        if (part.empty()) return std::nullopt;
        // from_chars reads a minus sign itself, so without this check "+-5" would pass as -5.
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        // "-0" reads as 0, while "-1" is rejected.
        if (negative && value != 0) return std::nullopt;
        numbers[i] = value;
    }
    return SchemaVersion{numbers[0], numbers[1], numbers[2]};
}

} // namespace muvelo
