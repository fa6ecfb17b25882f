/*
 * Reads the properties a server and a direct entry share by visiting the record's variant, so
 * callers need not ask which of the two a row holds. A lookup by id goes to the store, while the
 * search works on rows already loaded. The search folds the typed text once and folds a row's
 * texts as it compares them, so both sides meet in the same form.
 */
#include "app/proxies/ProxyPageEntry.h"

#include <QString>

namespace muvelo {

namespace {

// The text with its letter case and diacritics folded away: compatibility decomposition, the combining
// marks dropped, then Unicode case folding. "Ünïcode" and "unicode" fold alike.
QString searchFolded(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        // Spacing combining marks stay, so the vowel signs of scripts such as Devanagari still
        // count in a comparison.
        if (c.category() != QChar::Mark_NonSpacing && c.category() != QChar::Mark_Enclosing) kept.append(c);
    }
    return kept.toCaseFolded();
}

// The needle must already be folded; only the text is folded here.
bool searchTextContains(std::string_view text, const QString& foldedNeedle) {
    return searchFolded(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).contains(foldedNeedle);
}

} // namespace

UUID ProxyPageEntry::id() const {
    return std::visit([](const auto& entry) { return entry.id(); }, record);
}

std::string ProxyPageEntry::name() const {
    return std::visit([](const auto& entry) { return entry.name(); }, record);
}

bool ProxyPageEntry::canReachPrivateNetwork() const {
    // An unset value reads as false.
    return std::visit([](const auto& entry) { return entry.canReachPrivateNetwork().value_or(false); }, record);
}

bool ProxyPageEntry::isDetached() const {
    return std::visit([](const auto& entry) { return entry.isDeleted(); }, record);
}

const std::shared_ptr<platform::store::ModelObject>& ProxyPageEntry::object() const {
    // The written return type keeps this a reference. A deduced one would copy the pointer, and
    // the function would return a reference to a temporary.
    return std::visit([](const auto& entry) -> const std::shared_ptr<platform::store::ModelObject>& { return entry.object(); }, record);
}

std::optional<ProxyPageEntry> ProxyPageEntry::find(const UUID& id, platform::store::ModelContext& context) {
    if (auto proxy = ProxyServerProfile::fetch(context, id)) return server(std::move(*proxy));
    // Direct entries are fetched together and scanned, which happens only when no server has the
    // id.
    for (auto& direct : DirectEntryProfile::fetchAll(context)) {
        if (direct.id() == id) return ProxyPageEntry::direct(std::move(direct));
    }
    return std::nullopt;
}

std::vector<ProxyPageEntry> filterProxyPageEntries(const std::vector<ProxyPageEntry>& entries, std::string_view searchText) {
    const QString trimmed = QString::fromUtf8(searchText.data(), static_cast<qsizetype>(searchText.size())).trimmed();
    if (trimmed.isEmpty()) return entries;
    const QString needle = searchFolded(trimmed);
    std::vector<ProxyPageEntry> found;
    for (const auto& entry : entries) {
        bool matches = false;
        if (const auto* proxy = std::get_if<ProxyServerProfile>(&entry.record)) {
            // The needle has to lie within one of the three texts; a match is not sought across
            // their borders.
            matches = searchTextContains(proxy->name(), needle) || searchTextContains(proxy->addressText(), needle) ||
                      searchTextContains(displayName(proxy->type()), needle);
        } else {
            matches = searchTextContains(std::get<DirectEntryProfile>(entry.record).name(), needle);
        }
        if (matches) found.push_back(entry);
    }
    return found;
}

} // namespace muvelo
