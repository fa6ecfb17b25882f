/*
 * Decides which marks a proxy row shows and draws the table's cells. A paint call finds the row's
 * entry in the model's filtered list, lets the desktop style draw the ground of a selected row,
 * gathers text, box and colours into one cell record, and hands it to the painter of that column.
 * The texts come from the table's rows, while latency, health, front proxy and reordering state
 * are read from the page's model at paint time. Selection colours are settled once in the cell
 * record, so the column painters ask it for their ink.
 */
#include "app/proxies/ProxyTableCells.h"

#include "app/uikit/CellPainting.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"

#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>

#include <array>

namespace muvelo {

QString proxytable::text(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

proxytable::AuthMarks proxytable::authMarks(const ProxyServerProfile& server) {
    AuthMarks marks;
    // A username that is set but empty still counts as credentials.
    marks.credentials = server.username().has_value();
    marks.locked = server.secretsLocked();
    const ProxyTLSOptions tls = server.tlsOptions();
    // A pinned certificate or public key clears the mark, because the server is then still checked
    // against the pin.
    marks.certificateOff = tls.skipsCertificateVerification && !tls.certificateSHA256 && !tls.publicKeySHA256;
    // Only an SSH proxy has SSH options; a stored line that does not read is no pin.
    if (const auto ssh = server.sshOptions()) {
        // Accepting any host key is marked only if the stored list yields no pin.
        marks.hostKeyOff = ssh->acceptsAnyHostKey && SSHHostKeyPin::parseList(ssh->hostKeys).empty();
    }
    return marks;
}

bool proxytable::showsNameLock(const ProxyPageEntry& entry) {
    const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
    // The detached test comes before the secrets are asked for, since nothing else of a detached
    // record may be read. A direct entry has no lock.
    return server && !entry.isDetached() && server->secretsLocked();
}

namespace {

using proxytable::actionGap;
using proxytable::actionSize;
using proxytable::actionsColumnWidth;

QColor badgeColor(const ProxyPageEntry& entry, const QPalette& palette) {
    const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
    // A direct entry shares its colour with Shadowsocks, so the badge's text is what tells them
    // apart.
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
    // SSH takes the palette's text colour and so follows a light or dark theme.
    case ProxyType::ssh: return palette.color(QPalette::Text);
    }
    return palette.color(QPalette::Text);
}

// What a cell draws from: its row's entry (and server, for a proxy), the text the rows give it, the box
// it lines up in and its colours.
struct ProxyCell {
    // The references point into the model's list and the running paint call's own options, so a
    // cell must not outlive that call.
    const ProxyPageEntry& entry;
    // Null for a direct entry; painters that need a server return early on it.
    const ProxyServerProfile* server;
    const QString& text;
    QRect box;
    const QPalette& palette;
    QColor secondary;
    QColor primary;
    // The selection's text colour on a selected row, else none.
    std::optional<QColor> selected;

    // On the selection every text and mark takes the selection's text colour: a status colour there (a
    // blue badge or a red failure on a blue selection) would all but vanish.
    QColor ink(const QColor& normal) const { return selected ? *selected : normal; }
    // A reading's dot keeps its colour, which is its meaning; on the selection it is ringed so it stands out.
    QColor dotRing() const { return selected ? *selected : QColor(); }
};

const QColor proxyCellRed(255, 59, 48);
const QColor proxyCellOrange(255, 149, 0);
const QColor proxyCellGreen(52, 199, 89);

// Draws the cells that are more than text: the kind's badge, the red interface of a disconnected one,
// the marks and the three action buttons (at the trailing edge of the last column).
class ProxyCellDelegate final : public QStyledItemDelegate {
public:
    ProxyCellDelegate(ProxyTableModel& rows, ProxyListModel& model, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& entries = model_.filteredEntries();
        // The view may still ask for a row that the filtered list no longer has. A negative row
        // turns into a huge unsigned number and is refused as well.
        if (std::size_t(index.row()) >= entries.size()) return;
        const ProxyPageEntry& entry = entries[std::size_t(index.row())];
        // This return and the one above come before the painter's state is saved, so save and
        // restore stay paired.
        if (entry.isDetached()) return;
        QStyleOptionViewItem base = option;
        // Fills in the text for this index, which the cell draws later.
        initStyleOption(&base, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const bool selected = option.state & QStyle::State_Selected;
        // Disabled wins over active and inactive, so the text colour belongs to the same group as
        // the row's state.
        const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                                   : QPalette::Inactive;
        // The desktop style draws the row's ground, its selection among it; the cells draw on top.
        if (selected) {
            // Works on a copy, because the cell still needs the text that is cleared here. With
            // the text and icon left in, the style would draw them beneath the cell's own.
            QStyleOptionViewItem ground = base;
            ground.text.clear();
            ground.icon = QIcon();
            ground.features &= ~(QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration);
            // Without a widget in the option, the application's style draws the ground.
            const QWidget* widget = option.widget;
            (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &ground, painter, widget);
        }
        const QColor onSelection = option.palette.color(group, QPalette::HighlightedText);
        // The values follow the order of the record's members. Secondary and primary already hold
        // the selection's colour on a selected row, so painters use them without asking for ink
        // again.
        const ProxyCell cell{entry,
                             std::get_if<ProxyServerProfile>(&entry.record),
                             base.text,
                             cellBox(option.rect, index.column()),
                             option.palette,
                             selected ? onSelection : style::secondaryText(option.palette),
                             selected ? onSelection : option.palette.color(QPalette::Text),
                             selected ? std::optional<QColor>(onSelection) : std::nullopt};
        // While reordering, the row's drag grip sits in the slot before the first cell.
        if (index.column() == 0 && model_.reordering()) paintGrip(*painter, option.rect, cell.secondary);
        // The index counts the columns on show, so the table's list turns it into the column it
        // stands for.
        paintColumn(*painter, rows_.columns()[std::size_t(index.column())], cell);
        painter->restore();
    }

    int leadingInset() const { return 16 + (model_.reordering() ? int(ListColumnFit::reorderSlot) : 0); }

    // The three buttons sit centred in the actions column at the trailing edge of its cell (which
    // takes the free width), before the header's 16 points of padding.
    static QRectF actionRect(const QRect& box, int button) {
        // Three buttons have two gaps between them. The button number runs from 0 at the left to 2
        // at the right.
        const int total = 3 * actionSize + 2 * actionGap;
        // QRect::right() is one less than the true edge, which the added 1 makes up for.
        const int left = box.right() - 16 - actionsColumnWidth / 2 - total / 2 + 1;
        return QRectF(left + button * (actionSize + actionGap), box.center().y() - actionSize / 2.0, actionSize, actionSize);
    }

private:
    // The cells line up with the header's titles: the first behind the header's padding (and the grip's
    // slot), each but the last before its gap.
    QRect cellBox(const QRect& cell, int column) const {
        // The last column keeps its full right edge, from which actionRect counts when the actions
        // stand there. A single column is both first and last: it gets the inset and no gap.
        QRect box = cell;
        if (column == 0) box.setLeft(box.left() + leadingInset());
        if (std::size_t(column) + 1 < rows_.columns().size()) box.setRight(box.right() - int(ListColumnFit::gap));
        return box;
    }

    static void paintGrip(QPainter& painter, const QRect& cell, const QColor& color) {
        // The grip is centred in the very slot that leadingInset adds, so the first cell's content
        // starts behind it.
        const double slot = ListColumnFit::reorderSlot;
        paintCachedSymbol(painter, QRectF(cell.left() + 16 + (slot - 14) / 2, cell.center().y() - 7, 14, 14), "line.3.horizontal", color);
    }

    void paintColumn(QPainter& painter, ProxyColumn column, const ProxyCell& cell) const {
        // Columns without a painter of their own fall to the default, a centred line in the
        // secondary colour.
        switch (column) {
        case ProxyColumn::type: return paintKind(painter, cell);
        case ProxyColumn::auth: return paintAuthMarks(painter, cell);
        case ProxyColumn::latency: return paintLatency(painter, cell);
        case ProxyColumn::privateNetwork: return paintPrivateNetwork(painter, cell);
        case ProxyColumn::actions: return paintActions(painter, cell);
        case ProxyColumn::name: return paintName(painter, cell);
        case ProxyColumn::health: return paintHealth(painter, cell);
        case ProxyColumn::frontProxy: return paintFrontProxy(painter, cell);
        case ProxyColumn::interface: return paintInterface(painter, cell);
        default: return cellpaint::centredLine(painter, cell.box, cell.text, cell.secondary, style::callout());
        }
    }

    static void paintKind(QPainter& painter, const ProxyCell& cell) {
        const QRect& box = cell.box;
        QFont font = style::caption();
        // A long name shrinks to three quarters of its size before it is cut.
        const int room = box.width() - 4 - 16;
        const int natural = QFontMetrics(font).horizontalAdvance(cell.text);
        // In a box 100 wide the room is 80: a text of 100 shrinks to 0.8 of its size, while one of
        // 160 stops at 0.75 and is cut later. Testing for a positive width avoids dividing by zero
        // when the text is empty and the room negative.
        if (natural > room && natural > 0) font.setPointSizeF(font.pointSizeF() * std::max(0.75, double(room) / double(natural)));
        const QFontMetrics metrics(font);
        // Measured again with the font that may have shrunk. For the text of 160 above, now about
        // 120, the capsule is held to 96 and the text is cut at 88.
        const int width = std::min(box.width() - 4, metrics.horizontalAdvance(cell.text) + 16);
        const QRect capsule(box.center().x() - width / 2, box.center().y() - metrics.height() / 2 - 2, width, metrics.height() + 4);
        cellpaint::tintedCapsule(painter, capsule, cell.ink(badgeColor(cell.entry, cell.palette)), cell.selected ? 0.22 : 0.15,
                                 metrics.elidedText(cell.text, Qt::ElideRight, capsule.width() - 8), font);
    }

    static void paintAuthMarks(QPainter& painter, const ProxyCell& cell) {
        if (!cell.server) return;
        const proxytable::AuthMarks marks = proxytable::authMarks(*cell.server);
        std::vector<std::pair<const char*, QColor>> shown;
        // The lock replaces the credentials mark, so a locked proxy does not show both.
        if (marks.locked) shown.push_back({"lock.fill", proxyCellRed});
        else if (marks.credentials) shown.push_back({"lock.shield", proxyCellOrange});
        if (marks.certificateOff) shown.push_back({"exclamationmark.triangle.fill", proxyCellRed});
        if (marks.hostKeyOff) shown.push_back({"exclamationmark.triangle.fill", proxyCellRed});
        // Two marks take 2 * 14 + 4 = 32 and start 16 left of the centre. The size is made signed
        // before 1 is taken off; unsigned, an empty list would wrap around.
        const int total = int(shown.size()) * 14 + std::max(0, int(shown.size()) - 1) * 4;
        int x = cell.box.center().x() - total / 2;
        for (const auto& [symbol, color] : shown) {
            paintCachedSymbol(painter, QRectF(x, cell.box.center().y() - 7, 14, 14), symbol, cell.ink(color));
            // One mark of 14 and the gap of 4.
            x += 18;
        }
    }

    void paintLatency(QPainter& painter, const ProxyCell& cell) const {
        const auto reading = model_.latencyReading(cell.entry.id());
        // An entry under test may still have its earlier reading, so the test is asked about too;
        // the cell then shows just its text, without dot or detail mark. The reading may be used
        // below only past this return.
        if (!reading || model_.latency().testingIDs().count(cell.entry.id())) {
            painter.setFont(style::callout());
            painter.setPen(cell.secondary);
            painter.drawText(cell.box, Qt::AlignCenter, cell.text);
            return;
        }
        const auto dot = reading->dot();
        // The dot's status colours do not go through ink; the ring sets them off on a selection.
        const QColor dotColor = dot == LatencyReading::Dot::secondary ? cell.secondary
                                : dot == LatencyReading::Dot::red     ? proxyCellRed
                                : dot == LatencyReading::Dot::orange  ? proxyCellOrange
                                                                      : proxyCellGreen;
        // Stale is asked first, so an outdated failure is shown in the secondary colour and not in
        // red.
        const QColor textColor = reading->isStale ? cell.secondary : !reading->milliseconds ? cell.ink(proxyCellRed) : cell.primary;
        // The reading is cut a point after its text, the health's two.
        const int mark = cellpaint::dotLabel(painter, cell.box,
                                             {8, dotColor, cell.text, textColor, style::callout(), reading->showsDetail() ? 12 : 0, 1, cell.dotRing()});
        // The position comes from dotLabel, which was told to keep 12 for this symbol under the
        // same condition; change both together or the symbol loses its room.
        if (reading->showsDetail()) paintCachedSymbol(painter, QRectF(mark, cell.box.center().y() - 6, 12, 12), "info.circle", cell.secondary);
    }

    static void paintPrivateNetwork(QPainter& painter, const ProxyCell& cell) {
        // The cell stays blank unless the entry may reach the private network.
        if (!cell.entry.canReachPrivateNetwork()) return;
        paintCachedSymbol(painter, QRectF(cell.box.center().x() - 7, cell.box.center().y() - 7, 14, 14), "house", cell.ink(QColor(48, 176, 199)));
    }

    void paintActions(QPainter& painter, const ProxyCell& cell) const {
        const bool enabled = !model_.reordering();
        // A running test dims only the first button, while reordering dims all three.
        const bool testing = model_.latency().testingIDs().count(cell.entry.id()) > 0;
        const std::array<std::pair<const char*, QColor>, 3> buttons{{
            {"gauge.with.dots.needle.33percent", QColor(0, 122, 255)},
            {"gear", cell.secondary},
            {"trash", QColor(255, 59, 48, 204)},
        }};
        for (int i = 0; i < 3; ++i) {
            QColor color = cell.ink(buttons[std::size_t(i)].second);
            // This replaces the colour's alpha instead of scaling it, so the dimmed trash symbol
            // ends at 0.35 like the others and its own 204 is dropped.
            if (!enabled || (i == 0 && testing)) color.setAlphaF(0.35);
            paintCachedSymbol(painter, actionRect(cell.box, i), buttons[std::size_t(i)].first, color);
        }
    }

    static void paintName(QPainter& painter, const ProxyCell& cell) {
        QFont font = style::body();
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(cell.primary);
        // A locked secret keeps its mark in sight: the name gives way to it, never the other way round.
        const bool locked = proxytable::showsNameLock(cell.entry);
        const int lock = locked ? proxytable::nameLockWidth : 0;
        // The name is cut to the width it is drawn in below: a margin of 4 on both sides and, when
        // locked, the lock's width. An unlocked name in a box 120 wide gets 112.
        const QString shown = QFontMetrics(font).elidedText(cell.text, Qt::ElideRight, cell.box.width() - 8 - lock);
        painter.drawText(cell.box.adjusted(4, 0, -4 - lock, 0), Qt::AlignLeft | Qt::AlignVCenter, shown);
        if (!locked) return;
        // The lock starts 8 past the right limit of the name's rectangle, so the two cannot touch.
        paintCachedSymbol(painter, QRectF(cell.box.right() - lock + 4, cell.box.center().y() - 7, 14, 14), "lock.fill", cell.ink(proxyCellRed));
    }

    void paintHealth(QPainter& painter, const ProxyCell& cell) const {
        const auto reading = model_.health().health().find(cell.entry.id());
        // An entry without a health reading leaves the cell blank.
        if (reading == model_.health().health().end()) return;
        const ProxyHealthGrade grade = ProxyHealthReading::grade(reading->second);
        // Poor and unreachable are what remain for red.
        const QColor dot = grade == ProxyHealthGrade::good            ? proxyCellGreen
                           : grade == ProxyHealthGrade::fair          ? QColor(255, 204, 0)
                           : grade == ProxyHealthGrade::tooFewToGrade ? cell.secondary
                                                                      : proxyCellRed;
        // A fair grade shows in its yellow dot alone; its text keeps the primary colour.
        const QColor value = grade == ProxyHealthGrade::tooFewToGrade                                       ? cell.secondary
                             : grade == ProxyHealthGrade::poor || grade == ProxyHealthGrade::unreachable ? cell.ink(proxyCellRed)
                                                                                                          : cell.primary;
        // Decides both the room kept for the info symbol and whether it is drawn, so the two
        // agree.
        const bool explained = grade != ProxyHealthGrade::good;
        const int mark = cellpaint::dotLabel(painter, cell.box, {8, dot, cell.text, value, style::callout(), explained ? 12 : 0, 2, cell.dotRing()});
        if (explained) paintCachedSymbol(painter, QRectF(mark, cell.box.center().y() - 6, 12, 12), "info.circle.fill", cell.secondary);
    }

    void paintFrontProxy(QPainter& painter, const ProxyCell& cell) const {
        if (!cell.server || !cell.server->frontProxyID()) return;
        const auto* front = model_.directory().entryWithID(*cell.server->frontProxyID());
        // The stored id may name an entry the directory does not have; the cell then stays blank.
        if (!front) return;
        const QRect& box = cell.box;
        // A policy group in front shows the stacked squares, a proxy or direct entry the rack.
        const char* symbol = front->kind.kind == ProxyEntryKind::group ? "square.stack.3d.up" : "server.rack";
        painter.setFont(style::callout());
        const QFontMetrics metrics(style::callout());
        // The 22 covers the symbol's 14, the gap of 4 and 4 to spare. In a box 100 wide the label
        // gets at most 78, and symbol, gap and label together at most 96.
        const QString label = metrics.elidedText(cell.text, Qt::ElideRight, box.width() - 22);
        const int total = 14 + 4 + metrics.horizontalAdvance(label);
        // Symbol and label are centred as one block.
        const int left = box.center().x() - total / 2;
        paintCachedSymbol(painter, QRectF(left, box.center().y() - 7, 14, 14), symbol, cell.secondary);
        painter.setPen(cell.secondary);
        // The label starts 18 in, past symbol and gap. Its rectangle is 2 wider than the measured
        // text, so a small difference in measuring does not clip the last letter.
        painter.drawText(QRect(left + 18, box.top(), total - 18 + 2, box.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    }

    void paintInterface(QPainter& painter, const ProxyCell& cell) const {
        const auto chosen = rows_.interfaceOf(cell.entry);
        // Without a chosen interface the connection is not asked about, and the text stays in the
        // secondary colour.
        const QColor color = chosen && rows_.isConnected(*chosen) == false ? cell.ink(proxyCellRed) : cell.secondary;
        cellpaint::centredLine(painter, cell.box, cell.text, color, style::callout());
    }

    ProxyTableModel& rows_;
    ProxyListModel& model_;
};

} // namespace

// The parent owns the delegate; with none, the caller does. The rows and the model are held by
// reference and have to outlive it.
QStyledItemDelegate* makeProxyCellDelegate(ProxyTableModel& rows, ProxyListModel& model, QObject* parent) {
    return new ProxyCellDelegate(rows, model, parent);
}

} // namespace muvelo
