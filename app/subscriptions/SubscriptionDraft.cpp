#include "app/subscriptions/SubscriptionDraft.h"

#include "app/entities/SubscriptionNameFilter.h"
#include "app/subscriptions/SubscriptionFetcher.h"

#include <QDateTime>
#include <QLocale>

#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace muvelo {

namespace {

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::optional<std::string> trimmedOrNone(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimmedOfBlanks(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

QString localizedText(const char* english, AppLanguage::Case language) { return AppLanguage::localized(english, language); }

QString quoted(const std::string& value) { return QString::fromStdString(value); }

} // namespace

std::string trimmedOfBlanks(std::string_view value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const auto length = static_cast<std::int32_t>(value.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isBlank(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t before = end;
        UChar32 c;
        U8_PREV(bytes, start, before, c);
        if (c < 0 || !isBlank(c)) break;
        end = before;
    }
    return std::string(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

SubscriptionDraft::SubscriptionDraft(const SubscriptionProfile& profile)
    : name(profile.name()), settings(profile.settings()), outboundInterface(profile.outboundInterface()) {}

SubscriptionDraft SubscriptionDraft::normalized() const {
    SubscriptionDraft draft = *this;
    draft.name = trimmedOfBlanks(name);
    draft.settings.includeFilter = trimmedOrNone(settings.includeFilter);
    draft.settings.excludeFilter = trimmedOrNone(settings.excludeFilter);
    draft.settings.userAgent = trimmedOrNone(settings.userAgent);
    if (draft.settings.namePrefix && draft.settings.namePrefix->empty()) draft.settings.namePrefix.reset();
    return draft;
}

bool SubscriptionDraft::isWellFormedInterfaceName(std::string_view name) { return isInterfaceName(name); }

std::optional<SubscriptionDraft::Problem> SubscriptionDraft::problem() const {
    if (trimmedOfBlanks(name).empty()) return Problem{Problem::Case::emptyName, {}, 0};
    if (std::find(intervalChoices.begin(), intervalChoices.end(), settings.intervalHours) == intervalChoices.end()) {
        return Problem{Problem::Case::intervalOutOfRange, {}, settings.intervalHours};
    }
    for (const auto* filter : {&settings.includeFilter, &settings.excludeFilter}) {
        if (!*filter || (*filter)->empty()) continue;
        if (!SubscriptionNameFilter::compiles(**filter)) return Problem{Problem::Case::invalidFilter, **filter, 0};
    }
    if (outboundInterface && !isWellFormedInterfaceName(outboundInterface->name)) {
        return Problem{Problem::Case::malformedInterfaceName, outboundInterface->name, 0};
    }
    if (settings.userAgent) {
        for (unsigned char c : *settings.userAgent) {
            if (c < 0x20 || c > 0x7E) return Problem{Problem::Case::malformedUserAgent, {}, 0};
        }
    }
    return std::nullopt;
}

std::optional<SubscriptionDraft::Problem> SubscriptionDraft::addressProblem(const std::string& link) {
    if (SubscriptionFetcher::makeRequest({link, "", std::nullopt}, SubscriptionFetcher::Configuration{})) return std::nullopt;
    return Problem{Problem::Case::invalidAddress, {}, 0};
}

QString SubscriptionDraft::Problem::message(AppLanguage::Case language) const {
    switch (kind) {
    case Case::invalidFilter: return localizedText("\u201C%1\u201D is not a regular expression.", language).arg(quoted(this->text));
    case Case::intervalOutOfRange: return localizedText("Choose an update interval from the list.", language);
    case Case::malformedInterfaceName:
        return localizedText("\u201C%1\u201D is not a network interface name.", language).arg(quoted(this->text));
    case Case::emptyName: return localizedText("Enter a name.", language);
    case Case::invalidAddress:
        return localizedText("Enter the subscription link: an address that starts with https:// or http://.", language);
    case Case::malformedUserAgent: return localizedText("The User-Agent is printable ASCII on one line.", language);
    }
    return {};
}

QString SubscriptionDraft::intervalLabel(std::int64_t hours, AppLanguage::Case language) {
    if (hours == 0) return localizedText("Never", language);
    if (hours == 1) return localizedText("Every Hour", language);
    if (hours == 24) return localizedText("Every Day", language);
    if (hours == 168) return localizedText("Every Week", language);
    if (hours % 24 == 0) return localizedText("Every %1 Days", language).arg(hours / 24);
    return localizedText("Every %1 Hours", language).arg(hours);
}

SubscriptionUpdateStep updateStep(SubscriptionUpdateFailure::Reason reason) {
    using R = SubscriptionUpdateFailure::Reason;
    switch (reason) {
    case R::noAddress:
    case R::invalidAddress:
    case R::keychainUnreadable:
    case R::timedOut:
    case R::unreachable:
    case R::httpStatus:
    case R::tooLarge: return SubscriptionUpdateStep::download;
    case R::webPage:
    case R::empty:
    case R::notText:
    case R::unsupportedFormat:
    case R::unrecognizedFormat:
    case R::tooManyNodes: return SubscriptionUpdateStep::reading;
    case R::noUsableNodes: return SubscriptionUpdateStep::checks;
    }
    return SubscriptionUpdateStep::download;
}

QString SubscriptionTexts::step(SubscriptionUpdateStep step, AppLanguage::Case language) {
    switch (step) {
    case SubscriptionUpdateStep::download: return localizedText("Download failed", language);
    case SubscriptionUpdateStep::reading: return localizedText("Reading failed", language);
    case SubscriptionUpdateStep::checks: return localizedText("Checks failed", language);
    }
    return {};
}

QString SubscriptionTexts::headline(SubscriptionUpdateFailure::Reason reason, AppLanguage::Case language) {
    return localizedText("%1: %2", language).arg(step(updateStep(reason), language), title(reason, language));
}

QString SubscriptionTexts::title(SubscriptionUpdateFailure::Reason reason, AppLanguage::Case language) {
    using R = SubscriptionUpdateFailure::Reason;
    switch (reason) {
    case R::noAddress: return localizedText("No link", language);
    case R::invalidAddress: return localizedText("Bad link", language);
    case R::keychainUnreadable: return localizedText("Secret store error", language);
    case R::timedOut: return localizedText("Timed out", language);
    case R::unreachable: return localizedText("Unreachable", language);
    case R::httpStatus: return localizedText("Server error", language);
    case R::tooLarge: return localizedText("Too large", language);
    case R::webPage: return localizedText("Web page", language);
    case R::empty: return localizedText("Empty", language);
    case R::notText:
    case R::unrecognizedFormat: return localizedText("Unknown format", language);
    case R::unsupportedFormat: return localizedText("Unsupported format", language);
    case R::noUsableNodes: return localizedText("No usable nodes", language);
    case R::tooManyNodes: return localizedText("Too many nodes", language);
    }
    return {};
}

QString SubscriptionTexts::message(const SubscriptionUpdateFailure& failure, AppLanguage::Case language) {
    using R = SubscriptionUpdateFailure::Reason;
    const QString detail = QString::fromStdString(failure.detail.value_or(""));
    switch (failure.reason) {
    case R::noAddress:
        return localizedText("This computer has no link for this subscription. Enter it in the subscription's settings.", language);
    case R::invalidAddress:
        return localizedText("The subscription link does not start with https:// or http://. Correct it in the subscription's "
                    "settings.",
                    language);
    case R::keychainUnreadable:
        return localizedText("The secret store did not give up this subscription's link. Unlock the login keyring, then update "
                    "again.",
                    language);
    case R::timedOut: {
        // The wait the text names is the one that ran out: the whole fetch's, when the server kept
        // sending too slowly; else the stretch in which it sent nothing.
        bool whole = false;
        const int seconds = detail.toInt(&whole);
        if (whole && seconds > 0)
            return localizedText("The subscription server did not send the whole list within %1 seconds.", language).arg(seconds);
        return localizedText("The subscription server did not answer within %1 seconds.", language).arg(30);
    }
    case R::unreachable:
        // The fetch says what went wrong in a few English words, which have their translations.
        return localizedText("Couldn't reach the subscription server (%1). Check this computer's network.", language)
            .arg(AppLanguage::localized(failure.detail.value_or(""), language));
    case R::httpStatus:
        return localizedText("The subscription server answered with HTTP %1. An expired or wrong subscription link often "
                    "answers 403 or 404.",
                    language)
            .arg(detail);
    case R::tooLarge: return localizedText("The subscription is larger than 10 MB.", language);
    case R::webPage:
        return localizedText("The server sent a web page instead of a node list. The subscription may have expired, or the link "
                    "may be wrong.",
                    language);
    case R::empty: return localizedText("The server sent an empty subscription.", language);
    case R::notText:
    case R::unrecognizedFormat:
        return localizedText("The content is not a Clash file, a list of share links or SIP008. Ask your provider for a Clash or "
                    "a V2Ray link.",
                    language);
    case R::unsupportedFormat:
        return localizedText("This is a %1 subscription, which Muvelo does not read. Ask your provider for a Clash or a V2Ray "
                    "link.",
                    language)
            .arg(detail);
    case R::noUsableNodes: return localizedText("None of the nodes in this subscription is of a type Muvelo supports.", language);
    case R::tooManyNodes:
        return localizedText("The subscription lists more than %1 nodes. Ask your provider for a link with fewer nodes.", language)
            .arg(50000);
    }
    return {};
}

QString SubscriptionTexts::message(const SubscriptionSkipReason& reason, AppLanguage::Case language) {
    const QString value = QString::fromStdString(reason.value);
    switch (reason.kind) {
    case SubscriptionSkipReason::Kind::unsupportedType: return localizedText("Type %1 is not supported.", language).arg(value);
    case SubscriptionSkipReason::Kind::unsupportedOption: return localizedText("%1 is not supported.", language).arg(value);
    case SubscriptionSkipReason::Kind::invalid: return localizedText("A field is not valid: %1.", language).arg(value);
    case SubscriptionSkipReason::Kind::unreadable: return localizedText("Could not be read: %1.", language).arg(value);
    case SubscriptionSkipReason::Kind::duplicateName: return localizedText("Another node has the same name.", language);
    }
    return {};
}

QString SubscriptionTexts::bytes(std::int64_t count) {
    if (count < 1024) return QString::number(std::max<std::int64_t>(count, 0)) + QStringLiteral(" B");
    static constexpr std::array<std::pair<const char*, int>, 4> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}}};
    double value = double(count) / 1024;
    std::size_t unit = 0;
    while (unit + 1 < units.size() && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    QString text = QString::number(value, 'f', units[unit].second);
    // At most that many digits: trailing zeros go.
    if (text.contains('.')) {
        while (text.endsWith('0')) text.chop(1);
        if (text.endsWith('.')) text.chop(1);
    }
    return text + ' ' + QString::fromLatin1(units[unit].first);
}

std::optional<QString> SubscriptionTexts::used(const SubscriptionUsage& usage, AppLanguage::Case language) {
    if (!usage.uploadBytes && !usage.downloadBytes) return std::nullopt;
    std::int64_t used = 0;
    const std::int64_t up = std::max<std::int64_t>(usage.uploadBytes.value_or(0), 0);
    const std::int64_t down = std::max<std::int64_t>(usage.downloadBytes.value_or(0), 0);
    if (__builtin_add_overflow(up, down, &used)) used = std::numeric_limits<std::int64_t>::max();
    if (!usage.totalBytes) return localizedText("Used %1", language).arg(bytes(used));
    return localizedText("Used %1 of %2", language).arg(bytes(used), bytes(std::max<std::int64_t>(*usage.totalBytes, 0)));
}

QString SubscriptionTexts::expiry(Date date, AppLanguage::Case language) {
    const QDate day =
        QDateTime::fromSecsSinceEpoch(qint64(date.timeIntervalSinceReferenceDate + Date::timeIntervalBetween1970AndReferenceDate))
            .toLocalTime()
            .date();
    QString text;
    switch (language) {
    case AppLanguage::english: text = QLocale(QLocale::English).toString(day, QStringLiteral("MMM d, yyyy")); break;
    case AppLanguage::simplifiedChinese: text = QLocale(QLocale::Chinese).toString(day, QStringLiteral("yyyy\u5E74M\u6708d\u65E5")); break;
    case AppLanguage::system: text = QLocale::system().toString(day, QLocale::ShortFormat); break;
    }
    return localizedText("Expires %1", language).arg(text);
}

} // namespace muvelo
