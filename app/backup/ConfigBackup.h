#pragma once

// The backup document the user exports and imports: one configuration snapshot with a format marker,
// a format version, the export time, the app version and some app preferences. Every import reads a
// file through decodeValidated, which refuses what this version cannot read, takes a bare snapshot
// file as a backup and checks every mode. Rules' home-folder paths are written relative to "~", so a
// backup restores onto another account. The exported document holds the secrets in clear: that is its
// format, and the file is the user's alone. Pure functions.

#include "app/shell/AppLanguage.h"
#include "app/snapshot/ConfigSnapshot.h"
#include "app/snapshot/SnapshotSealing.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// Why a file cannot be imported.
struct ConfigBackupError {
    enum class Kind {
        newerVersion,
        unknownRuleMode,
        unknownDefaultMode,
        unreadable,
        ruleShareFile,
        noConfiguration,
        // Two proxies, two configurations or two rules share an id: importing it would keep one of each.
        repeatedIdentifier,
        // Over maximumFileSize or maximumValues: refused on import, and on export so that every file
        // written can be read back.
        tooLarge,
        // A sealed file whose record of its secrets and its sealed values disagree: none of it is read.
        damagedSecrets,
    };
    Kind kind = Kind::unreadable;
    // newerVersion: the file's app version, if it names one; unknownRuleMode / unknownDefaultMode /
    // repeatedIdentifier: the rule's, the configuration's or the proxy's name (for an id met twice, the
    // second entry's); damagedSecrets: the name of the entry whose secret is damaged, none for the record.
    std::optional<std::string> detail;

    friend bool operator==(const ConfigBackupError&, const ConfigBackupError&) = default;

    // The user-facing sentence in `language`.
    QString errorDescription(AppLanguage::Case language) const;
};

struct ConfigBackup {
    static constexpr std::string_view formatMarker = "muvelo-backup";
    static constexpr std::int64_t currentFormatVersion = 22;
    // What an import reads, and so what an export may write. An exported rule takes about a dozen JSON
    // values and 350 bytes, so the file size binds first, at some 190,000 rules; the value count binds
    // only texts of tiny values, whose decoded values cost up to a hundred bytes each.
    static constexpr std::size_t maximumFileSize = ConfigSnapshot::maximumFileSize;
    static constexpr std::size_t maximumValues = std::size_t{1} << 22;

    struct Preferences {
        std::optional<std::string> appearance;
        std::optional<std::string> language;
        std::optional<bool> launchAtLogin;
        std::optional<bool> startProxyOnLaunch;
        std::optional<bool> switchConfigurationsAutomatically;
        std::optional<std::string> latencyTestURL;
        std::optional<std::string> alwaysRealIPDomains;
        std::optional<bool> interruptsConnectionsOnGroupSwitch;
        friend bool operator==(const Preferences&, const Preferences&) = default;

        // A copy without what cannot be applied: appearance and language names outside their lists, a
        // blank test URL, a domain list that does not compile or holds no entry.
        Preferences sanitized() const;
    };

    std::string format{formatMarker};
    std::int64_t formatVersion = currentFormatVersion;
    Date exportedAt;
    std::string appVersion;
    ConfigSnapshot configuration;
    std::optional<Preferences> preferences;
    // Read, never written: the secrets of a sealed configuration that did not open, in order.
    std::vector<SnapshotSealing::NotCarried> notCarried;

    friend bool operator==(const ConfigBackup&, const ConfigBackup&) = default;

    // The document in `data`, or the one ConfigBackupError that says why not; nothing else is thrown.
    // A configuration whose secrets are sealed (an automatic file) is opened with `sealer`; what does not
    // open is not carried, and the import asks for it.
    static ConfigBackup decodeValidated(std::string_view data, platform::store::ValueSealer* sealer = nullptr);
    // The lowest format version that can hold everything `snapshot` uses: 1 to 22.
    static std::int64_t requiredFormatVersion(const ConfigSnapshot& snapshot);
    // The shared snapshot encoding of the whole document. Throws json::EncodingError, or a
    // ConfigBackupError (tooLarge) when the text would be more than an import reads.
    static std::string encode(const ConfigBackup& backup);

    // Rules' paths under `home` written from "~", and back.
    ConfigBackup abbreviatingHomePaths(const std::string& home) const;
    ConfigBackup expandingHomePaths(const std::string& home) const;
    static std::string abbreviatedPath(const std::string& path, const std::string& home);
    static std::string expandedPath(const std::string& path, const std::string& home);
};

void to_json(nlohmann::json& json, const ConfigBackup::Preferences& value);
void from_json(const nlohmann::json& json, ConfigBackup::Preferences& value);
void to_json(nlohmann::json& json, const ConfigBackup& value);
void from_json(const nlohmann::json& json, ConfigBackup& value);

} // namespace muvelo
