#include "app/proxies/ProxyTableCells.h"

#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"

#include <QPainter>
#include <QStyledItemDelegate>

#include <array>

namespace muvelo {

QString proxytable::text(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

proxytable::AuthMarks proxytable::authMarks(const ProxyServerProfile& server) {
    AuthMarks marks;
    marks.credentials = server.username().has_value();
    const ProxyTLSOptions tls = server.tlsOptions();
    marks.certificateOff = tls.skipsCertificateVerification && !tls.certificateSHA256 && !tls.publicKeySHA256;
    // Only an SSH proxy has SSH options; a stored line that does not read is no pin.
    if (const auto ssh = server.sshOptions()) {
        marks.hostKeyOff = ssh->acceptsAnyHostKey && SSHHostKeyPin::parseList(ssh->hostKeys).empty();
    }
    return marks;
}

namespace {

using proxytable::actionGap;
using proxytable::actionSize;
using proxytable::actionsColumnWidth;

QColor badgeColor(const ProxyPageEntry& entry, const QPalette& palette) {
    const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
    if (!server) return QColor(48, 176, 199); // teal
    switch (server->type()) {
    case ProxyType::socks5: return QColor(175, 82, 222);
    case ProxyType::socks5TLS: return QColor(162, 132, 94);
    case ProxyType::http: return QColor(0, 122, 255);
    case ProxyType::https: return QColor(52, 199, 89);
    case ProxyType::trojan: return QColor(255, 149, 0);
    case ProxyType::shadowsocks: return QColor(48, 176, 199);
    case ProxyType::vmess: return QColor(88, 86, 214);
    case ProxyType::vless: return QColor(0, 199, 190);
    case ProxyType::hysteria2: return QColor(255, 45, 85);
    case ProxyType::tuic: return QColor(50, 173, 230);
    case ProxyType::anytls: return QColor(204, 164, 0);
    case ProxyType::h2Connect: return QColor(142, 142, 147);
    case ProxyType::trustTunnel: return QColor(0, 122, 255);
    case ProxyType::masque: return QColor(255, 59, 48);
    case ProxyType::ssh: return palette.color(QPalette::Text);
    }
    return palette.color(QPalette::Text);
}

// Draws the cells that are more than text: the kind's badge, the red interface of a disconnected one,
// the marks and the three action buttons (at the trailing edge of the last column).
class ProxyCellDelegate final : public QStyledItemDelegate {
public:
    ProxyCellDelegate(ProxyTableModel& rows, ProxyListModel& model, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const ProxyColumn column = rows_.columns()[std::size_t(index.column())];
        const auto& entries = model_.filteredEntries();
        if (std::size_t(index.row()) >= entries.size()) return;
        const ProxyPageEntry& entry = entries[std::size_t(index.row())];
        if (entry.isDetached()) return;
        const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The cells line up with the header's titles: the first behind the header's padding (and the
        // grip's slot), each but the last before its gap.
        QRect box = option.rect;
        if (index.column() == 0) box.setLeft(box.left() + leadingInset());
        if (std::size_t(index.column()) + 1 < rows_.columns().size()) box.setRight(box.right() - int(ListColumnFit::gap));
        const QColor secondary = style::secondaryText(option.palette);
        // While reordering, the row's drag grip sits in the slot before the first cell.
        if (index.column() == 0 && model_.reordering()) {
            const double slot = ListColumnFit::reorderSlot;
            paintCachedSymbol(*painter, QRectF(option.rect.left() + 16 + (slot - 14) / 2, option.rect.center().y() - 7, 14, 14),
                              "line.3.horizontal", secondary);
        }
        switch (column) {
        case ProxyColumn::type: {
            const QString label = base.text;
            QFont font = style::caption();
            // A long name shrinks to three quarters of its size before it is cut.
            const int room = box.width() - 4 - 16;
            const int natural = QFontMetrics(font).horizontalAdvance(label);
            if (natural > room && natural > 0) {
                font.setPointSizeF(font.pointSizeF() * std::max(0.75, double(room) / double(natural)));
            }
            painter->setFont(font);
            const QFontMetrics metrics(font);
            const int width = std::min(box.width() - 4, metrics.horizontalAdvance(label) + 16);
            const QRect capsule(box.center().x() - width / 2, box.center().y() - metrics.height() / 2 - 2, width, metrics.height() + 4);
            QColor fill = badgeColor(entry, option.palette);
            const QColor textColor = fill;
            fill.setAlphaF(0.15);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(capsule, capsule.height() / 2.0, capsule.height() / 2.0);
            painter->setPen(textColor);
            painter->drawText(capsule, Qt::AlignCenter, metrics.elidedText(label, Qt::ElideRight, capsule.width() - 8));
            break;
        }
        case ProxyColumn::auth: {
            if (!server) break;
            const proxytable::AuthMarks marks = proxytable::authMarks(*server);
            std::vector<std::pair<const char*, QColor>> shown;
            if (marks.credentials) shown.push_back({"lock.shield", QColor(255, 149, 0)});
            if (marks.certificateOff) shown.push_back({"exclamationmark.triangle.fill", QColor(255, 59, 48)});
            if (marks.hostKeyOff) shown.push_back({"exclamationmark.triangle.fill", QColor(255, 59, 48)});
            const int total = int(shown.size()) * 14 + std::max(0, int(shown.size()) - 1) * 4;
            int x = box.center().x() - total / 2;
            for (const auto& [symbol, color] : shown) {
                paintCachedSymbol(*painter, QRectF(x, box.center().y() - 7, 14, 14), symbol, color);
                x += 18;
            }
            break;
        }
        case ProxyColumn::latency: {
            const auto reading = model_.latencyReading(entry.id());
            if (!reading || model_.latency().testingIDs().count(entry.id())) {
                painter->setFont(style::callout());
                painter->setPen(secondary);
                painter->drawText(box, Qt::AlignCenter, base.text);
                break;
            }
            const auto dot = reading->dot();
            const QColor dotColor = dot == LatencyReading::Dot::secondary ? secondary
                                    : dot == LatencyReading::Dot::red     ? QColor(255, 59, 48)
                                    : dot == LatencyReading::Dot::orange  ? QColor(255, 149, 0)
                                                                          : QColor(52, 199, 89);
            const QColor textColor = reading->isStale ? secondary
                                     : !reading->milliseconds ? QColor(255, 59, 48)
                                                              : option.palette.color(QPalette::Text);
            QFont font = style::callout();
            const QFontMetrics metrics(font);
            const int textWidth = metrics.horizontalAdvance(base.text);
            const int total = 8 + 4 + textWidth + (reading->showsDetail() ? 4 + 12 : 0);
            int x = box.center().x() - total / 2;
            painter->setPen(Qt::NoPen);
            painter->setBrush(dotColor);
            painter->drawEllipse(QRectF(x, box.center().y() - 4, 8, 8));
            x += 12;
            painter->setFont(font);
            painter->setPen(textColor);
            painter->drawText(QRect(x, box.top(), textWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter, base.text);
            x += textWidth + 4;
            if (reading->showsDetail()) paintCachedSymbol(*painter, QRectF(x, box.center().y() - 6, 12, 12), "info.circle", secondary);
            break;
        }
        case ProxyColumn::privateNetwork:
            if (entry.canReachPrivateNetwork()) {
                paintCachedSymbol(*painter, QRectF(box.center().x() - 7, box.center().y() - 7, 14, 14), "house", QColor(48, 176, 199));
            }
            break;
        case ProxyColumn::actions: {
            const bool enabled = !model_.reordering();
            const bool testing = model_.latency().testingIDs().count(entry.id()) > 0;
            const std::array<std::pair<const char*, QColor>, 3> buttons{{
                {"gauge.with.dots.needle.33percent", QColor(0, 122, 255)},
                {"gear", secondary},
                {"trash", QColor(255, 59, 48, 204)},
            }};
            for (int i = 0; i < 3; ++i) {
                QColor color = buttons[std::size_t(i)].second;
                if (!enabled || (i == 0 && testing)) color.setAlphaF(0.35);
                paintCachedSymbol(*painter, actionRect(box, i), buttons[std::size_t(i)].first, color);
            }
            break;
        }
        case ProxyColumn::name: {
            QFont font = style::body();
            font.setWeight(QFont::Medium);
            painter->setFont(font);
            painter->setPen(option.palette.color(QPalette::Text));
            painter->drawText(box.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(font).elidedText(base.text, Qt::ElideRight, box.width() - 8));
            break;
        }
        case ProxyColumn::health: {
            const auto reading = model_.health().health().find(entry.id());
            if (reading == model_.health().health().end()) break;
            const ProxyHealthGrade grade = ProxyHealthReading::grade(reading->second);
            const QColor red(255, 59, 48);
            const QColor dot = grade == ProxyHealthGrade::good   ? QColor(52, 199, 89)
                               : grade == ProxyHealthGrade::fair ? QColor(255, 204, 0)
                               : grade == ProxyHealthGrade::tooFewToGrade ? secondary
                                                                          : red;
            const QColor value = grade == ProxyHealthGrade::tooFewToGrade                                      ? secondary
                                 : grade == ProxyHealthGrade::poor || grade == ProxyHealthGrade::unreachable ? red
                                                                                                              : option.palette.color(QPalette::Text);
            QFont font = style::callout();
            painter->setFont(font);
            const QFontMetrics metrics(font);
            const bool explained = grade != ProxyHealthGrade::good;
            const int total = 8 + 4 + metrics.horizontalAdvance(base.text) + (explained ? 4 + 12 : 0);
            int x = box.center().x() - total / 2;
            painter->setPen(Qt::NoPen);
            painter->setBrush(dot);
            painter->drawEllipse(QRectF(x, box.center().y() - 4, 8, 8));
            x += 12;
            painter->setPen(value);
            painter->drawText(QRect(x, box.top(), metrics.horizontalAdvance(base.text) + 2, box.height()), Qt::AlignLeft | Qt::AlignVCenter, base.text);
            x += metrics.horizontalAdvance(base.text) + 4;
            if (explained) paintCachedSymbol(*painter, QRectF(x, box.center().y() - 6, 12, 12), "info.circle.fill", secondary);
            break;
        }
        case ProxyColumn::frontProxy: {
            if (!server || !server->frontProxyID()) break;
            const auto* front = model_.directory().entryWithID(*server->frontProxyID());
            if (!front) break;
            // A policy group in front shows the stacked squares, a proxy or direct entry the rack.
            const char* symbol = front->kind.kind == ProxyEntryKind::group ? "square.stack.3d.up" : "server.rack";
            painter->setFont(style::callout());
            const QFontMetrics metrics(style::callout());
            const QString label = metrics.elidedText(base.text, Qt::ElideRight, box.width() - 22);
            const int total = 14 + 4 + metrics.horizontalAdvance(label);
            const int left = box.center().x() - total / 2;
            paintCachedSymbol(*painter, QRectF(left, box.center().y() - 7, 14, 14), symbol, secondary);
            painter->setPen(secondary);
            painter->drawText(QRect(left + 18, box.top(), total - 18 + 2, box.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
            break;
        }
        case ProxyColumn::interface: {
            const auto chosen = rows_.interfaceOf(entry);
            painter->setFont(style::callout());
            painter->setPen(chosen && rows_.isConnected(*chosen) == false ? QColor(255, 59, 48) : secondary);
            painter->drawText(box, Qt::AlignCenter, QFontMetrics(style::callout()).elidedText(base.text, Qt::ElideRight, box.width() - 4));
            break;
        }
        default:
            painter->setFont(style::callout());
            painter->setPen(secondary);
            painter->drawText(box, Qt::AlignCenter, QFontMetrics(style::callout()).elidedText(base.text, Qt::ElideRight, box.width() - 4));
            break;
        }
        painter->restore();
    }

    int leadingInset() const { return 16 + (model_.reordering() ? int(ListColumnFit::reorderSlot) : 0); }

    // The three buttons sit centred in the actions column at the trailing edge of its cell (which
    // takes the free width), before the header's 16 points of padding.
    static QRectF actionRect(const QRect& box, int button) {
        const int total = 3 * actionSize + 2 * actionGap;
        const int left = box.right() - 16 - actionsColumnWidth / 2 - total / 2 + 1;
        return QRectF(left + button * (actionSize + actionGap), box.center().y() - actionSize / 2.0, actionSize, actionSize);
    }

private:
    ProxyTableModel& rows_;
    ProxyListModel& model_;
};

} // namespace

QStyledItemDelegate* makeProxyCellDelegate(ProxyTableModel& rows, ProxyListModel& model, QObject* parent) {
    return new ProxyCellDelegate(rows, model, parent);
}

} // namespace muvelo
