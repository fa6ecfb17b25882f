#pragma once

// What one row of the connection log shows, as plain values: the time, the protocol badge, the app's
// names, the host name and destination, and the badges and markers after them.

#include "app/connections/ConnectionAppLabel.h"
#include "app/connections/ConnectionDetails.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>

class QLocale;

namespace muvelo {

struct ConnectionBadge {
    QString text;
    enum class Tint { purple, green, red, orange, teal, blue, gray, yellow, secondary };
    Tint tint = Tint::secondary;
    friend bool operator==(const ConnectionBadge&, const ConnectionBadge&) = default;
};

QColor badgeColor(ConnectionBadge::Tint tint, const QColor& secondary);

struct ConnectionRowPresentation {
    QString time;
    ConnectionBadge protocol;           // blue for exactly "TCP", else orange
    std::optional<QString> parentName;
    QString name;                       // "· name" is drawn when there is a parent
    bool isCLI = false;
    std::string fallbackSymbol;
    bool destinationKnown = true;       // false for "-"
    std::optional<QString> hostName;    // the DNS name, else the TLS server name
    QString destination;
    std::optional<ConnectionBadge> merged;     // "×N" for N >= 2
    std::optional<ConnectionBadge> resolution; // "R" / "L"
    ConnectionBadge action;
    std::optional<ConnectionBadge> marker;     // "L0" ... "FB"
    bool showsInfo = false;
    bool showsAddRule = false;

    static ConnectionRowPresentation make(const ConnectionLogDTO& log, const ConnectionAppLabel& label,
                                          std::int64_t mergedCount, bool isDiscoveryMode, const QLocale& locale);
    // "P", or "G → P", with " · via F" when there are front proxies; none without a proxy name.
    static std::optional<QString> proxyBadgeText(const ConnectionLogDTO& log);
};

} // namespace muvelo
