/*
 * Turns a log entry, its app label and the page's state into plain values, so that painting needs
 * no decisions about content. make fills the row, taking the action text of proxied connections
 * from proxyBadgeText and the rule marker from markerOf. Badges carry a tint rather than a colour;
 * badgeColor resolves it later, when the caller knows its secondary colour.
 */
#include "app/connections/ConnectionRowPresentation.h"

#include "app/connections/ConnectionTexts.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace muvelo {

QColor badgeColor(ConnectionBadge::Tint tint, const QColor& secondary) {
    using T = ConnectionBadge::Tint;
    // There is no default case, so a compiler can warn when a new tint is not handled; the return
    // after the switch covers values outside the enumerators.
    switch (tint) {
    case T::purple: return connectioncolors::purple();
    case T::green: return connectioncolors::green();
    case T::red: return connectioncolors::red();
    case T::orange: return connectioncolors::orange();
    case T::teal: return connectioncolors::teal();
    case T::blue: return connectioncolors::blue();
    case T::gray: return connectioncolors::gray();
    case T::yellow: return connectioncolors::yellow();
    case T::secondary: return secondary;
    }
    return secondary;
}

// Without a proxy name the groups and front proxies are ignored, and the caller supplies its own
// text.
std::optional<QString> ConnectionRowPresentation::proxyBadgeText(const ConnectionLogDTO& log) {
    if (!log.proxyName) return std::nullopt;
    QString chain = QString::fromStdString(*log.proxyName);
    if (log.proxyGroups) chain = QString::fromStdString(*log.proxyGroups) + QStringLiteral(" → ") + chain;
    if (!log.frontProxies) return chain;
    // The two-argument arg fills both places in one pass, so a "%2" inside a proxy name stays as
    // it is.
    return connectionsText("%1 · via %2").arg(chain, QString::fromStdString(*log.frontProxies));
}

namespace {

// A missing level and a raw value that does not parse both give no badge.
std::optional<ConnectionBadge> markerOf(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    const auto level = matchLevelFromRawValue(*raw);
    if (!level) return std::nullopt;
    using T = ConnectionBadge::Tint;
    switch (*level) {
    case MatchLevel::exactPath: return ConnectionBadge{"L0", T::green};
    case MatchLevel::childRule: return ConnectionBadge{"L1", T::blue};
    case MatchLevel::parentInherit: return ConnectionBadge{"L2", T::blue};
    case MatchLevel::topLevelBundleID: return ConnectionBadge{"L3", T::blue};
    case MatchLevel::hostInherit: return ConnectionBadge{"L4", T::blue};
    case MatchLevel::bundlePrefix: return ConnectionBadge{"Pfx", T::blue};
    case MatchLevel::defaultRule: return ConnectionBadge{"Def", T::gray};
    case MatchLevel::filterMissFallback: return ConnectionBadge{"FM", T::yellow};
    case MatchLevel::discoveryFallback: return ConnectionBadge{"FB", T::orange};
    }
    return std::nullopt;
}

} // namespace

ConnectionRowPresentation ConnectionRowPresentation::make(const ConnectionLogDTO& log, const ConnectionAppLabel& label,
                                                          std::int64_t mergedCount, bool isDiscoveryMode,
                                                          const QLocale& locale) {
    using T = ConnectionBadge::Tint;
    using Action = ConnectionLogDTO::ConnectionAction;
    ConnectionRowPresentation row;
    // The timestamp is in seconds with a fraction: 1.5 becomes 1500 milliseconds. The result is in
    // local time.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(log.timestamp.timeIntervalSince1970() * 1000.0));
    // Hours, minutes and seconds, with the AM/PM marker where the locale uses one.
    QString format = locale.timeFormat(QLocale::LongFormat);
    // Long time formats carry a zone marker, which is cut here with the spaces around it:
    // "HH:mm:ss t" becomes "HH:mm:ss", and "h:mm:ss AP t" becomes "h:mm:ss AP".
    format.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    row.time = locale.toString(when.time(), format.trimmed());
    row.protocol = ConnectionBadge{QString::fromStdString(log.protocolType), log.protocolType == "TCP" ? T::blue : T::orange};
    if (label.parentName) row.parentName = QString::fromStdString(*label.parentName);
    row.name = QString::fromStdString(label.name);
    row.isCLI = label.isCLI;
    row.fallbackSymbol = label.fallbackSymbol;
    row.destinationKnown = log.destination != "-";
    // A DNS lookup wins over the TLS server name when the entry has both.
    if (log.dnsLookup) {
        row.hostName = QString::fromStdString(log.dnsLookup->name);
    } else if (log.sniHostname) {
        row.hostName = QString::fromStdString(*log.sniHostname);
    }
    row.destination = QString::fromStdString(log.destination);
    if (mergedCount >= 2) row.merged = ConnectionBadge{connectionsText("×%1").arg(mergedCount), T::secondary};
    // An entry with the destination "-" gets no resolution badge, even when a resolution type was
    // logged.
    if (row.destinationKnown && log.dnsResolution) {
        row.resolution = *log.dnsResolution == DNSResolutionType::remote ? ConnectionBadge{"R", T::green}
                                                                         : ConnectionBadge{"L", T::orange};
    }
    switch (log.action) {
    case Action::proxy: row.action = {proxyBadgeText(log).value_or(connectionsText("Proxy")), T::purple}; break;
    // Orange sets a direct connection that has a fallback reason apart from an ordinary one.
    case Action::direct: row.action = {connectionsText("Direct"), log.directFallbackReason ? T::orange : T::secondary}; break;
    case Action::block: row.action = {connectionsText("Blocked"), T::red}; break;
    case Action::failed: row.action = {connectionsText("Failed"), T::orange}; break;
    case Action::answeredLocally: row.action = {QStringLiteral("Fake-IP"), T::teal}; break;
    }
    row.marker = markerOf(log.matchLevel);
    // The details are built here just to learn whether they hold anything, so the symbol is not
    // offered for an empty popover.
    row.showsInfo = !ConnectionDetails(log, mergedCount).isEmpty();
    // Entries that already matched a rule do not offer to add one, even in discovery mode.
    row.showsAddRule = isDiscoveryMode && !log.matchedRuleID;
    return row;
}

} // namespace muvelo
