#pragma once

// The interface language: the system's, or one of the app's two localisations. Keys are the English
// texts; a key a localisation lacks comes out as the key itself.

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>

class QLocale;
class QTranslator;

class QDateTime;

namespace muvelo {

class AppLanguage {
public:
    enum Case { system, english, simplifiedChinese };
    static constexpr std::array<Case, 3> all{system, english, simplifiedChinese};

    // "system", "en", "zh-Hans".
    static std::string_view rawValue(Case language) noexcept;
    static std::optional<Case> fromRawValue(std::string_view raw) noexcept;

    // The text of `key` in `language`, whatever language the app runs in now. For `system`, the
    // preferred languages of the default locale decide.
    static QString localized(std::string_view key, Case language);
    // The text of `key` in the language stored under "appLanguage": "en" and "zh-Hans" select theirs,
    // "system", any other text or none the system's.
    static QString localizedForCurrentChoice(std::string_view key);
    // The locale dates and numbers are written in for the stored choice: the localisation's, or the
    // system's for "system".
    static QLocale interfaceLocale();
    // A moment as the app writes one for a person, in the interface locale: the abbreviated date (the
    // month's short name in English, year, month and day in Chinese) and the short time.
    static QString abbreviatedDateTime(const QDateTime& local);

    static constexpr const char* storageKey = "appLanguage";

    // The stored choice, the user default "appLanguage" ("system" when absent); the argument
    // "-appLanguage <value>" wins for the run it is given to.
    static std::string storedChoice();
    static void setStoredChoice(std::string raw);
    static Case currentChoice();

    // Installs the translator of the current choice in the application (replacing the one before), so
    // every widget gets QEvent::LanguageChange and sets its texts again.
    static void applyToApplication();

    // The translator of a localisation: one per language, called directly.
    static QTranslator& translator(Case language);
};

} // namespace muvelo
