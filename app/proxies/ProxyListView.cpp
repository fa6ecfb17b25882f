#include "app/proxies/ProxyListView.h"

#include "app/proxies/LatencyFailureMessage.h"
#include "app/proxies/ProxyColumn.h"
#include "app/proxies/ProxyHealthReading.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/testing/LatencyReading.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Task.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"

#include <QAbstractTableModel>
#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <array>
#include <map>

namespace muvelo {

namespace {

QString pageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

constexpr int actionSize = 22;
constexpr int actionGap = 12;
constexpr int actionsColumnWidth = 100;
constexpr const char* rowsMimeType = "application/x-muvelo-proxy-rows";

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

// The row's marks of the auth column: credentials, certificate checks off, host-key checks off.
struct AuthMarks {
    bool credentials = false;
    bool certificateOff = false;
    bool hostKeyOff = false;
};

AuthMarks authMarks(const ProxyServerProfile& server) {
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

} // namespace

// The table's rows over the page model's filtered entries, one column per fitted column.
class ProxyTableModel final : public ListTableModel<ProxyColumn> {
public:
    explicit ProxyTableModel(ProxyListModel& model, QObject* parent) : ListTableModel(rowsMimeType, parent), model_(model) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(model_.filteredEntries().size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || std::size_t(index.row()) >= model_.filteredEntries().size()) return {};
        const ProxyPageEntry& entry = model_.filteredEntries()[std::size_t(index.row())];
        // A record deleted elsewhere shows an empty row until the list refreshes.
        if (entry.isDetached()) return {};
        const ProxyColumn column = columns_[std::size_t(index.column())];
        const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
        if (role == Qt::TextAlignmentRole) {
            return column == ProxyColumn::name ? int(Qt::AlignLeft | Qt::AlignVCenter) : int(Qt::AlignCenter);
        }
        if (role == Qt::DisplayRole) return text(entry, server, column);
        if (role == Qt::ToolTipRole) return toolTip(entry, server, column);
        if (role == Qt::AccessibleDescriptionRole && column == ProxyColumn::latency) {
            const auto reading = model_.latencyReading(entry.id());
            return reading ? reading->hintText(AppLanguage::currentChoice()) : QString();
        }
        return {};
    }

    bool reorderingRows() const override { return model_.reordering(); }
    void moveDroppedRows(const std::vector<std::size_t>& offsets, std::size_t destination) override {
        model_.moveEntries(offsets, destination);
    }

    QString text(const ProxyPageEntry& entry, const ProxyServerProfile* server, ProxyColumn column) const {
        switch (column) {
        case ProxyColumn::name: return QString::fromStdString(entry.name());
        case ProxyColumn::server: return server ? QString::fromStdString(server->addressText()) : QString();
        case ProxyColumn::type: return server ? QString::fromUtf8(displayName(server->type()).data()) : pageText("Direct");
        case ProxyColumn::interface: {
            const auto chosen = interfaceOf(entry);
            return chosen ? QString::fromStdString(chosen->displayName) : QString();
        }
        case ProxyColumn::frontProxy: {
            if (!server || !server->frontProxyID()) return {};
            const auto* front = model_.directory().entryWithID(*server->frontProxyID());
            return front ? QString::fromStdString(front->name) : QString();
        }
        case ProxyColumn::latency: {
            if (model_.latency().testingIDs().count(entry.id())) return QStringLiteral("\u2026");
            const auto reading = model_.latencyReading(entry.id());
            return reading ? reading->cellText(AppLanguage::currentChoice()) : QString();
        }
        case ProxyColumn::health: {
            const auto reading = model_.health().health().find(entry.id());
            if (reading == model_.health().health().end()) return {};
            return ProxyHealthReading::valueText(reading->second, AppLanguage::currentChoice());
        }
        case ProxyColumn::auth:
        case ProxyColumn::privateNetwork:
        case ProxyColumn::actions: return {};
        }
        return {};
    }

    QString toolTip(const ProxyPageEntry& entry, const ProxyServerProfile* server, ProxyColumn column) const {
        switch (column) {
        case ProxyColumn::server: return server ? QString::fromStdString(server->addressText()) : QString();
        case ProxyColumn::interface: {
            const auto chosen = interfaceOf(entry);
            if (!chosen) return {};
            if (isConnected(*chosen) == false) return pageText("This network interface isn't connected.");
            const QString shown = QString::fromStdString(chosen->displayName);
            if (chosen->displayName.find(chosen->name) != std::string::npos) return shown;
            return shown + " (" + QString::fromStdString(chosen->name) + ")";
        }
        case ProxyColumn::frontProxy: return text(entry, server, column);
        case ProxyColumn::health: {
            // What the reading is based on; a good reading needs no explanation.
            const auto reading = model_.health().health().find(entry.id());
            if (reading == model_.health().health().end()) return {};
            if (ProxyHealthReading::grade(reading->second) == ProxyHealthGrade::good) return {};
            return ProxyHealthReading::explanation(reading->second, AppLanguage::currentChoice());
        }
        case ProxyColumn::auth: {
            if (!server) return {};
            const AuthMarks marks = authMarks(*server);
            if (marks.certificateOff) return pageText("Certificate verification is off");
            if (marks.hostKeyOff) return pageText("Host key verification is off");
            return {};
        }
        case ProxyColumn::privateNetwork:
            if (!entry.canReachPrivateNetwork()) return {};
            return server ? pageText("Can reach private networks") : pageText("Private Addresses Also Use This Interface");
        default: return {};
        }
    }

    // After a reset every row is drawn: what its latency cells show then is the base to compare with.
    void rememberLatency() {
        shownLatency_.clear();
        for (const auto& entry : model_.filteredEntries()) shownLatency_[entry.id()] = latencyState(entry.id());
    }
    // Only the latency and test-button cells of rows whose test state or reading moved are drawn again:
    // a Test All over hundreds of rows then costs a few cells per result, not the whole table.
    void latencyChanged() {
        std::vector<int> changed;
        const auto& entries = model_.filteredEntries();
        for (std::size_t row = 0; row < entries.size(); ++row) {
            LatencyState now = latencyState(entries[row].id());
            LatencyState& shown = shownLatency_[entries[row].id()];
            if (shown == now) continue;
            shown = std::move(now);
            changed.push_back(int(row));
        }
        if (changed.empty()) return;
        for (std::size_t column = 0; column < columns().size(); ++column) {
            if (columns()[column] != ProxyColumn::latency && columns()[column] != ProxyColumn::actions) continue;
            // A cleared or stale set changes every row: one span is cheaper than a signal per cell.
            if (changed.size() > 64) {
                emit dataChanged(index(changed.front(), int(column)), index(changed.back(), int(column)));
                continue;
            }
            for (int row : changed) {
                const QModelIndex cell = index(row, int(column));
                emit dataChanged(cell, cell);
            }
        }
    }

    std::optional<OutboundInterface> interfaceOf(const ProxyPageEntry& entry) const {
        return std::visit([](const auto& record) { return record.outboundInterface(); }, entry.record);
    }
    // None while the connected set is not read yet.
    std::optional<bool> isConnected(const OutboundInterface& chosen) const {
        if (!model_.connectedInterfaces()) return std::nullopt;
        return model_.connectedInterfaces()->count(chosen.name) > 0;
    }

    struct LatencyState {
        bool testing = false;
        std::optional<LatencyReading> reading;
        friend bool operator==(const LatencyState&, const LatencyState&) = default;
    };
    LatencyState latencyState(const UUID& entry) const {
        return {model_.latency().testingIDs().count(entry) > 0, model_.latencyReading(entry)};
    }

    ProxyListModel& model_;
    std::map<UUID, LatencyState> shownLatency_;
};

namespace {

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
            const AuthMarks marks = authMarks(*server);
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

QToolButton* toolbarButton(const char* symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(symbolIcon(symbol));
    button->setAutoRaise(false);
    return button;
}

} // namespace

ProxyListView::ProxyListView(std::unique_ptr<ProxyListModel> model, ProxyEditorSheets& sheets, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), sheets_(sheets) {
    setObjectName("ProxyListView");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(16, 10, 16, 10);
    toolbar->setSpacing(12);
    testAll_ = toolbarButton("gauge.with.dots.needle.33percent", this);
    toolbar->addWidget(testAll_);
    testURL_ = toolbarButton("globe", this);
    toolbar->addWidget(testURL_);
    search_ = new PageSearchField("Search Proxies", 140, 220, this);
    toolbar->addWidget(search_);
    toolbar->addStretch(1);
    columnsMenu_ = new ListColumnsMenu(model_->columns(), this);
    toolbar->addWidget(columnsMenu_);
    reorder_ = new ListReorderToggle(this);
    toolbar->addWidget(reorder_);
    add_ = toolbarButton("plus", this);
    toolbar->addWidget(add_);
    layout->addLayout(toolbar);
    layout->addWidget(listtable::divider(this));

    body_ = new QStackedWidget(this);
    tablePage_ = new QWidget(body_);
    auto* tableLayout = new QVBoxLayout(tablePage_);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    header_ = new ListColumnHeader(model_->columns(), {}, tablePage_);
    tableLayout->addWidget(header_);
    tableLayout->addWidget(listtable::divider(tablePage_));
    table_ = new QTableView(tablePage_);
    table_->setObjectName("ProxyTable");
    setAccessibleTexts(*table_, "Proxies");
    listtable::setUp(*table_, 30);
    rows_ = new ProxyTableModel(*model_, this);
    table_->setModel(rows_);
    table_->setItemDelegate(new ProxyCellDelegate(*rows_, *model_, table_));
    table_->viewport()->installEventFilter(this);
    table_->viewport()->setMouseTracking(true);
    tableLayout->addWidget(table_, 1);
    body_->addWidget(tablePage_);

    noMatches_ = new QWidget(body_);
    auto* noMatchesLayout = new QVBoxLayout(noMatches_);
    noMatchesLayout->addStretch(1);
    auto* glass = new QLabel(noMatches_);
    glass->setPixmap(symbolIcon("magnifyingglass").pixmap(32, 32));
    glass->setAlignment(Qt::AlignCenter);
    noMatchesLayout->addWidget(glass);
    noMatchesLabel_ = new QLabel(noMatches_);
    noMatchesLabel_->setFont(style::headline());
    noMatchesLabel_->setAlignment(Qt::AlignCenter);
    noMatchesLayout->addWidget(noMatchesLabel_);
    noMatchesLayout->addStretch(1);
    body_->addWidget(noMatches_);

    const listtable::EmptyState empty = listtable::emptyState("server.rack", body_);
    empty_ = empty.page;
    emptyTitle_ = empty.title;
    emptyDetail_ = empty.detail;
    emptyAdd_ = empty.add;
    body_->addWidget(empty_);
    layout->addWidget(body_, 1);

    connect(search_, &PageSearchField::searchTextChanged, model_.get(), &ProxyListModel::setSearchText);
    connect(reorder_, &QToolButton::toggled, model_.get(), &ProxyListModel::setReordering);
    connect(testAll_, &QToolButton::clicked, model_.get(), &ProxyListModel::testAll);
    connect(testURL_, &QToolButton::clicked, this, &ProxyListView::openTestURLPopover);
    connect(add_, &QToolButton::clicked, this, [this] { sheets_.openForAdd(this); });
    connect(emptyAdd_, &QPushButton::clicked, this, [this] { sheets_.openForAdd(this); });
    connect(model_.get(), &ProxyListModel::entriesChanged, this, &ProxyListView::render);
    connect(model_.get(), &ProxyListModel::latencyChanged, this, [this] {
        testAll_->setEnabled(model_->canTestAll());
        // Results come in bursts: one pass after the burst redraws what it changed.
        if (latencyPending_) return;
        latencyPending_ = true;
        QMetaObject::invokeMethod(this, [this] {
            latencyPending_ = false;
            rows_->latencyChanged();
        }, Qt::QueuedConnection);
    });
    connect(model_.get(), &ProxyListModel::reorderingChanged, this, &ProxyListView::render);
    connect(model_.get(), &ProxyListModel::interfacesChanged, this, [this] { table_->viewport()->update(); });
    connect(&model_->columns(), &ListColumnPreferences::chosenChanged, this, &ProxyListView::relayoutColumns);
    connect(&model_->columns(), &ListColumnPreferences::widthsChanged, this, &ProxyListView::relayoutColumns);
    retranslate();
    render();
}

ProxyListView::~ProxyListView() = default;

QWidget* ProxyListView::currentBody() const { return body_->currentWidget(); }

void ProxyListView::render() {
    const bool reordering = model_->reordering();
    search_->setSearchText(model_->searchText());
    search_->setEnabled(!reordering);
    reorder_->setEnabled(model_->canReorder() || reordering);
    {
        const QSignalBlocker quiet(reorder_);
        reorder_->setChecked(reordering);
    }
    testAll_->setEnabled(model_->canTestAll());
    if (!model_->hasRecords()) body_->setCurrentWidget(empty_);
    else if (model_->filteredEntries().empty()) body_->setCurrentWidget(noMatches_);
    else body_->setCurrentWidget(tablePage_);
    rows_->refresh();
    rows_->rememberLatency();
    relayoutColumns();
    updateCursor(table_->viewport()->mapFromGlobal(QCursor::pos()));
}

void ProxyListView::relayoutColumns() {
    const bool reordering = model_->reordering();
    const ListColumnFit fit = model_->columns().fit(reordering, ListColumnFit::availableWidth(double(width())));
    header_->setFit(fit, reordering);
    std::vector<ProxyColumn> columns;
    for (const ListColumnSpec& spec : fit.columns) {
        if (auto column = proxyColumnFromRawValue(spec.id)) columns.push_back(*column);
    }
    rows_->setColumns(columns);
    // The table lies under the header's 16 points of padding; the free width goes into the last cell,
    // whose content keeps to its trailing edge, as the header's last title does.
    listtable::fitColumns(*table_, fit, columns, reordering);
}

void ProxyListView::activated(int row, int column, int x) {
    if (model_->reordering()) return;
    const auto& entries = model_->filteredEntries();
    if (row < 0 || std::size_t(row) >= entries.size() || column < 0 || std::size_t(column) >= rows_->columns().size()) return;
    if (rows_->columns()[std::size_t(column)] == ProxyColumn::latency) {
        openLatencyDetail(entries[std::size_t(row)].id());
        return;
    }
    if (rows_->columns()[std::size_t(column)] == ProxyColumn::health) {
        openHealthDetail(entries[std::size_t(row)].id());
        return;
    }
    if (rows_->columns()[std::size_t(column)] != ProxyColumn::actions) return;
    const ProxyPageEntry entry = entries[std::size_t(row)];
    const int button = actionButtonAt(column, x);
    if (button == 0 && !model_->latency().testingIDs().count(entry.id())) {
        platform::runtime::Task<void>::spawn(MainActor::current().executor(), model_->latency().test(entry.id()));
    } else if (button == 1) {
        sheets_.openForEdit(entry.id(), this);
    } else if (button == 2) {
        requestDelete(entry);
    }
}

QFrame* ProxyListView::openLatencyDetail(const UUID& entry) {
    const auto reading = model_->latencyReading(entry);
    if (!reading || model_->latency().testingIDs().count(entry)) return nullptr;
    if (popover_) popover_->close();
    const AppLanguage::Case language = AppLanguage::currentChoice();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(QStringLiteral("latencyDetail"));
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    // Every text here may carry a server's words (a reason phrase, a gRPC message, an SSH disconnect
    // description): shown as the text it is, never as markup.
    const auto addLabel = [&](const QString& text, bool detail) {
        auto* label = new QLabel(text, popover);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(detail ? style::caption() : style::callout());
        if (detail) {
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setObjectName(QStringLiteral("technicalDetail"));
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, style::secondaryText(palette));
            label->setPalette(palette);
        }
        layout->addWidget(label);
    };
    if (reading->isStale) addLabel(pageText("Measured on the network you were on before. Test again for a reading on this one."), false);
    if (reading->failure) addLabel(latencyFailureMessage(*reading->failure, language), false);
    const auto rows = reading->rows();
    if (!rows.empty()) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(24);
        grid->setVerticalSpacing(6);
        int line = 0;
        for (const auto& row : rows) {
            auto* name = new QLabel(row.withHandshake ? pageText("Latency (incl. handshake)") : pageText("Latency"), popover);
            name->setTextFormat(Qt::PlainText);
            QPalette palette = name->palette();
            palette.setColor(QPalette::WindowText, style::secondaryText(palette));
            name->setPalette(palette);
            auto* value = new QLabel(pageText("%1 ms").arg(static_cast<qlonglong>(row.milliseconds)), popover);
            value->setTextFormat(Qt::PlainText);
            QFont digits = style::callout();
            value->setFont(digits);
            grid->addWidget(name, line, 0, Qt::AlignLeft);
            grid->addWidget(value, line, 1, Qt::AlignRight);
            ++line;
        }
        layout->addLayout(grid);
    }
    if (reading->failure && reading->failure->technicalDetail)
        addLabel(QString::fromStdString(*reading->failure->technicalDetail), true);
    if (reading->showsDetail()) popover->setFixedWidth(260);
    popover->adjustSize();
    popover->move(table_->viewport()->mapToGlobal(table_->viewport()->rect().center()) - QPoint(popover->width() / 2, 0));
    popover->show();
    popover_ = popover;
    return popover;
}

int ProxyListView::actionButtonAt(int column, int x) const {
    const int cellWidth = table_->columnWidth(column);
    const int start = cellWidth - 16 - actionsColumnWidth / 2 - (3 * actionSize + 2 * actionGap) / 2;
    if (x < start) return -1;
    const int button = (x - start) / (actionSize + actionGap);
    // The gap after a button belongs to none.
    if (button > 2 || (x - start) % (actionSize + actionGap) >= actionSize) return -1;
    return button;
}

QString ProxyListView::toolTipAt(const QPoint& at) const {
    const QModelIndex index = table_->indexAt(at);
    if (!index.isValid() || std::size_t(index.column()) >= rows_->columns().size()) return {};
    if (rows_->columns()[std::size_t(index.column())] != ProxyColumn::actions) return index.data(Qt::ToolTipRole).toString();
    // Of the three buttons drawn in the cell, only Test explains itself.
    if (actionButtonAt(index.column(), at.x() - table_->visualRect(index).left()) == 0) return pageText("Test latency");
    return {};
}

QFrame* ProxyListView::openHealthDetail(const UUID& entry) {
    const auto reading = model_->health().health().find(entry);
    if (reading == model_->health().health().end()) return nullptr;
    // A good reading has nothing to explain.
    if (ProxyHealthReading::grade(reading->second) == ProxyHealthGrade::good) return nullptr;
    if (popover_) popover_->close();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(QStringLiteral("healthDetail"));
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(260);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* text = new QLabel(popover);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setFont(style::callout());
    text->setText(ProxyHealthReading::explanation(reading->second, AppLanguage::currentChoice()));
    layout->addWidget(text);
    popover->adjustSize();
    popover->move(table_->viewport()->mapToGlobal(table_->viewport()->rect().center()) - QPoint(popover->width() / 2, 0));
    popover->show();
    popover_ = popover;
    return popover;
}

QFrame* ProxyListView::openTestURLPopover() {
    if (popover_) popover_->close();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(340);
    auto* column = new QVBoxLayout(popover);
    column->setSpacing(12);
    auto* title = new QLabel(pageText("Test URL"), popover);
    title->setFont(style::headline());
    column->addWidget(title);
    auto* note = new QLabel(pageText("HTTP TTFB test - measures real access latency"), popover);
    note->setFont(style::caption());
    note->setWordWrap(true);
    style::setTextColor(*note, style::secondaryText(palette()));
    column->addWidget(note);
    testURLField_ = new QLineEdit(QString::fromStdString(model_->latency().testURL()), popover);
    testURLField_->setPlaceholderText(QStringLiteral("http://example.com/path"));
    testURLField_->setAccessibleName(pageText("Test URL"));
    testURLField_->setFixedWidth(280);
    testURLField_->setCursorPosition(0);
    column->addWidget(testURLField_);
    auto* presets = new QVBoxLayout();
    presets->setSpacing(6);
    auto* presetsTitle = new QLabel(pageText("Presets:"), popover);
    presetsTitle->setFont(style::caption());
    style::setTextColor(*presetsTitle, style::secondaryText(palette()));
    presets->addWidget(presetsTitle);
    auto* presetRow = new QHBoxLayout();
    presetRow->setSpacing(8);
    for (const char* preset : ProxyLatencyTester::testURLPresets) {
        const auto url = URL::parse(preset);
        const QString label = url && url->host ? QString::fromStdString(*url->host) : QString::fromUtf8(preset);
        auto* button = new QPushButton(label, popover);
        QFont small = style::caption();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        button->setFont(small);
        connect(button, &QPushButton::clicked, this, [this, preset] { testURLField_->setText(QString::fromUtf8(preset)); });
        presetRow->addWidget(button);
    }
    presetRow->addStretch(1);
    presets->addLayout(presetRow);
    column->addLayout(presets);
    auto* buttons = new QHBoxLayout();
    auto* reset = new QPushButton(pageText("Reset"), popover);
    connect(reset, &QPushButton::clicked, this, [this] { testURLField_->setText(QString::fromUtf8(ProxyLatencyTester::defaultTestURL)); });
    buttons->addWidget(reset);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(pageText("Cancel"), popover);
    connect(cancel, &QPushButton::clicked, popover, &QFrame::close);
    buttons->addWidget(cancel);
    testURLSave_ = new QPushButton(pageText("Save"), popover);
    testURLSave_->setDefault(true);
    connect(testURLSave_, &QPushButton::clicked, this, [this, popover] {
        const std::string url = testURLField_->text().toStdString();
        if (!ProxyListModel::isValidTestURL(url)) return;
        popover->close();
        model_->saveTestURL(url);
    });
    buttons->addWidget(testURLSave_);
    column->addLayout(buttons);
    const auto validate = [this] { testURLSave_->setEnabled(ProxyListModel::isValidTestURL(testURLField_->text().toStdString())); };
    connect(testURLField_, &QLineEdit::textChanged, this, validate);
    validate();
    popover->adjustSize();
    popover->move(testURL_->mapToGlobal(QPoint(0, testURL_->height() + 4)));
    popover_ = popover;
    popover->show();
    return popover;
}

void ProxyListView::requestDelete(const ProxyPageEntry& entry) {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(pageText("Delete Proxy"));
    if (auto message = model_->deleteConfirmationMessage(entry)) setPlainInformativeText(*box, *message);
    box->addButton(pageText("Cancel"), QMessageBox::RejectRole);
    QPushButton* remove = box->addButton(pageText("Delete"), QMessageBox::DestructiveRole);
    connect(remove, &QPushButton::clicked, this, [this, entry] {
        // The confirmation closes first, so that a refusal's alert is the one left open.
        QMetaObject::invokeMethod(this, [this, entry] {
            const ProxyListModel::DeleteOutcome outcome = model_->deleteEntry(entry);
            if (outcome.kind == ProxyListModel::DeleteOutcome::Kind::refused || outcome.kind == ProxyListModel::DeleteOutcome::Kind::failed) {
                showAlert(pageText("Cannot Delete Proxy"), outcome.message);
            }
        }, Qt::QueuedConnection);
    });
    alert_ = box;
    box->open();
}

void ProxyListView::showAlert(const QString& title, const QString& message) {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(title);
    box->setTextFormat(Qt::PlainText);
    // The message may be a store's or a server's words.
    setPlainInformativeText(*box, message);
    box->addButton(pageText("OK"), QMessageBox::AcceptRole);
    alert_ = box;
    box->open();
}

void ProxyListView::retranslate() {
    testURL_->setToolTip(pageText("Test URL"));
    testURL_->setAccessibleName(pageText("Test URL"));
    testAll_->setToolTip(pageText("Test All"));
    testAll_->setAccessibleName(pageText("Test All"));
    add_->setToolTip(pageText("Add Proxy"));
    add_->setAccessibleName(pageText("Add Proxy"));
    noMatchesLabel_->setText(pageText("No Matching Proxies"));
    emptyTitle_->setText(pageText("No Proxies Configured"));
    emptyDetail_->setText(pageText("Add a proxy server to start routing traffic"));
    emptyAdd_->setText(pageText("Add Proxy"));
    table_->viewport()->update();
}

bool ProxyListView::eventFilter(QObject* watched, QEvent* event) {
    // The table's own width settles after the page's: the columns follow it.
    if (watched == table_->viewport() && event->type() == QEvent::Resize) relayoutColumns();
    // A click on the actions cell: which of its buttons lies under the pointer.
    if (const auto click = listtable::cellClick(*table_, watched, event)) activated(click->row, click->column, click->x);
    if (watched == table_->viewport() && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), tip, table_->viewport());
        return true;
    }
    if (watched == table_->viewport() && event->type() == QEvent::MouseMove) updateCursor(static_cast<QMouseEvent*>(event)->position().toPoint());
    return QWidget::eventFilter(watched, event);
}

void ProxyListView::updateCursor(const QPoint& at) {
    // While reordering a row can be grabbed anywhere but over its (resting) buttons.
    const QModelIndex index = table_->indexAt(at);
    const bool overActions = index.isValid() && std::size_t(index.column()) < rows_->columns().size() &&
                             rows_->columns()[std::size_t(index.column())] == ProxyColumn::actions;
    if (model_->reordering() && index.isValid() && !overActions) table_->viewport()->setCursor(Qt::OpenHandCursor);
    else table_->viewport()->unsetCursor();
}

void ProxyListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void ProxyListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayoutColumns();
}

void ProxyListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->setShown(true);
}

void ProxyListView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_->setShown(false);
}

} // namespace muvelo
