/*
 * Decides which language the interface uses and supplies its texts, its locale and its dates. The
 * choice is a raw string in the user defaults; currentChoice turns it into a case, and system is
 * resolved further through the locale's preferred languages. Translations come from a table in the
 * program, wrapped as a QTranslator so that Qt's own lookup can use it as well as localized.
 * Storing a choice does not change a running interface: applyToApplication has to follow it.
 */
#include "app/shell/AppLanguage.h"

#include <QDateTime>

#include "app/shell/detail/Translations.h"
#include "platform/defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>


namespace muvelo {

namespace {

// A translator over a table built into the program: no files to find or load at run time.
class TableTranslator final : public QTranslator {
public:
    // A null table is allowed and makes an empty translator, which is how English is represented.
    explicit TableTranslator(const detail::TranslationTable* table) : table_(table) {}

    // Looks up by source text alone; context, disambiguation and plural count are ignored, so one
    // English text has one translation throughout. A null QString means not found, and Qt then
    // asks the next translator.
    QString translate(const char*, const char* sourceText, const char*, int) const override {
        if (table_ == nullptr || sourceText == nullptr) return QString();
        auto found = table_->find(std::string_view(sourceText));
        return found == table_->end() ? QString() : QString::fromUtf8(found->second.data(), qsizetype(found->second.size()));
    }
    bool isEmpty() const override { return table_ == nullptr || table_->empty(); }

private:
    const detail::TranslationTable* table_;
};

// The table translator applyToApplication put in last, kept so that the next call can remove it.
// It points at a function static and is not owned.
QTranslator* installed = nullptr;

// The localisation the default locale's preferred languages ask for.
AppLanguage::Case systemLanguage() {
    // The first language in the list that is Chinese or English decides. For "fr-FR",
    // "zh-Hans-CN", "en-US" that is Simplified Chinese; "zh-TW" counts as traditional and gives
    // English at once, whatever follows it.
    for (const QString& language : QLocale().uiLanguages()) {
        if (language.startsWith("zh")) {
            bool traditional = language.contains("Hant") || language.contains("TW") || language.contains("HK") ||
                               language.contains("MO");
            return traditional ? AppLanguage::english : AppLanguage::simplifiedChinese;
        }
        if (language.startsWith("en")) return AppLanguage::english;
    }
    return AppLanguage::english;
}

} // namespace

std::string_view AppLanguage::rawValue(Case language) noexcept {
    switch (language) {
    case system: return "system";
    case english: return "en";
    case simplifiedChinese: return "zh-Hans";
    }
    return "system";
}

// The match is exact, so "zh-hans" gives nullopt.
std::optional<AppLanguage::Case> AppLanguage::fromRawValue(std::string_view raw) noexcept {
    for (Case language : all) {
        if (rawValue(language) == raw) return language;
    }
    return std::nullopt;
}

// Both translators are built at the first call and last for the process, so references to them
// stay valid. The system case gets the English one, so callers resolve it beforehand.
QTranslator& AppLanguage::translator(Case language) {
    static TableTranslator englishTranslator(nullptr);
    static TableTranslator chineseTranslator(&detail::simplifiedChineseTexts());
    return language == simplifiedChinese ? static_cast<QTranslator&>(chineseTranslator)
                                         : static_cast<QTranslator&>(englishTranslator);
}

QString AppLanguage::localized(std::string_view key, Case language) {
    Case effective = language == system ? systemLanguage() : language;
    // translate needs a terminated string, which a string_view does not promise. A key without a
    // translation is returned as it is.
    std::string text(key);
    QString translated = translator(effective).translate("Muvelo", text.c_str());
    return translated.isEmpty() ? QString::fromUtf8(key.data(), qsizetype(key.size())) : translated;
}

QString AppLanguage::localizedForCurrentChoice(std::string_view key) {
    return localized(key, currentChoice());
}

QLocale AppLanguage::interfaceLocale() {
    switch (currentChoice()) {
    case english: return QLocale(QLocale::English, QLocale::UnitedStates);
    case simplifiedChinese: return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    case system: break;
    }
    // The system choice keeps the default locale, even one whose language has no translation here.
    return QLocale();
}

// Uses the date and time as given, without converting time zones. 9 March 2025 becomes "2025年3月9日"
// in Chinese and "Mar 9, 2025" in English.
QString AppLanguage::abbreviatedDateTime(const QDateTime& local) {
    const QLocale locale = interfaceLocale();
    const QString day = locale.language() == QLocale::Chinese ? locale.toString(local.date(), QStringLiteral("yyyy年M月d日"))
                                                              : locale.toString(local.date(), QStringLiteral("MMM d, yyyy"));
    return day + QLatin1Char(' ') + locale.toString(local.time(), QLocale::ShortFormat);
}

std::string AppLanguage::storedChoice() {
    return platform::defaults::UserDefaults::standard().string(storageKey).value_or("system");
}

void AppLanguage::setStoredChoice(std::string raw) {
    platform::defaults::UserDefaults::standard().set(storageKey, raw);
}

// An unrecognised stored string counts as the system choice.
AppLanguage::Case AppLanguage::currentChoice() {
    std::string raw = storedChoice();
    if (raw == "en") return english;
    if (raw == "zh-Hans") return simplifiedChinese;
    return system;
}

// Needs an existing application object. Qt asks the translator installed last first, so the old
// ones are removed and the order is built afresh on each call.
void AppLanguage::applyToApplication() {
    Case language = currentChoice();
    if (language == system) language = systemLanguage();
    QTranslator* next = &translator(language);
    if (installed != nullptr) QCoreApplication::removeTranslator(installed);
    // Qt's own texts (its file dialog, standard buttons, edit menus) from the translations Qt ships, where
    // they are installed; the app's table goes in after them, so its words win.
    static QTranslator* qtOwn = nullptr;
    if (qtOwn != nullptr) QCoreApplication::removeTranslator(qtOwn);
    if (language == simplifiedChinese) {
        if (qtOwn == nullptr) {
            qtOwn = new QTranslator(); // kept for the process, as the table's translators are
            if (!qtOwn->load(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), "qtbase", "_",
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
                // A failed load resets the pointer, so a later call tries again.
                delete qtOwn;
                qtOwn = nullptr;
            }
        }
        if (qtOwn != nullptr) QCoreApplication::installTranslator(qtOwn);
    }
    installed = next;
    QCoreApplication::installTranslator(next);
    // Installing a translator with an empty table sends no LanguageChange; the widgets still need one.
    if (next->isEmpty()) {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    }
}

} // namespace muvelo
