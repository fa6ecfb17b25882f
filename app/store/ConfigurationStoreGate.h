#pragma once

// A build never opens a configuration store that records a schema version newer than its own. The gate
// only reads the file's metadata: it never opens the store, changes the file or logs.

#include "platform/store/Schema.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct ConfigurationStoreGate {
    struct Verdict {
        // The newer version the store records; none: the store may be opened.
        std::optional<platform::store::SchemaVersion> refuse;

        static Verdict open() { return {}; }
        static Verdict refused(platform::store::SchemaVersion recorded) { return {recorded}; }
        bool mayOpen() const noexcept { return !refuse.has_value(); }
        friend bool operator==(const Verdict&, const Verdict&) = default;
    };

    static Verdict verdict(const std::string& storeURL, const platform::store::SchemaVersion& current);
    // The highest identifier the store records that reads as a version; none when there is no file, its
    // metadata cannot be read, or no identifier reads.
    static std::optional<platform::store::SchemaVersion> recordedVersion(const std::string& storeURL);
    // One to three decimal integers joined by "." (11, 11.2, 11.2.3), each with an optional sign, none
    // negative, missing ones 0.
    static std::optional<platform::store::SchemaVersion> parseVersion(std::string_view text);
};

} // namespace muvelo
