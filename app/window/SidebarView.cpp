/*
 * Builds the column's widgets and keeps them in step with AppNavigation and SidebarState. Clicks,
 * shortcuts and arrow keys only set the item in navigation_; its selectedItemChanged signal then
 * leads syncSelection to mark the row and move the focus. Width runs in a loop: a label drawn too
 * narrow queues growForTruncatedLabel, the state's layoutChanged calls applyWidth, and the new
 * width lets the labels report again. rebuild deletes the rows, headings and shortcuts and makes
 * new ones, so pointers from rows(), row() or sectionHeaders() do not outlive a setPages call that
 * changes the pages.
 */
#include "app/window/SidebarView.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/AppNavigation.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

QString localized(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

} // namespace

SidebarRow::SidebarRow(NavigationItem item, QWidget* parent)
    : QWidget(parent), item_(item), symbol_(new QLabel(this)), title_(new ElidedLabel(this)) {
    // The length is passed along, so fromUtf8 does not depend on a terminating null.
    setObjectName(QString::fromUtf8(rawValue(item).data(), qsizetype(rawValue(item).size())));
    auto* layout = new QHBoxLayout(this);
    // Margins, symbol and spacing take 46 of the row's width, and the list's insets another 16. In
    // a column of 163, fitted to a title of 100 with the version 99 metrics, the title gets 101.
    layout->setContentsMargins(padding, 5, padding, 5);
    layout->setSpacing(spacing);
    symbol_->setFixedSize(symbolSide, symbolSide);
    layout->addWidget(symbol_);
    title_->setFont(SidebarState::rowFont());
    layout->addWidget(title_, 1);
    connect(title_, &ElidedLabel::drawnWidthChanged, this, [this](int width) { emit titleWidthChanged(item_, width); });
    refreshSymbol();
    retranslate();
}

void SidebarRow::retranslate() {
    // The text is set first because the accessible name and the tool tip are read back from the
    // label. setShortcut calls this method again so that the tool tip picks up the new key.
    title_->setText(localized(title(item_)));
    setAccessibleName(title_->text());
    setToolTip(shortcut_.isEmpty() ? QString()
                                   : title_->text() + QStringLiteral(" (") + shortcut_.toString(QKeySequence::NativeText) + ")");
}

void SidebarRow::setShortcut(const QKeySequence& keys) {
    shortcut_ = keys;
    retranslate();
}

void SidebarRow::refreshSymbol() {
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels, 27 a side at a ratio of 1.5. Setting the ratio on it
    // lets the drawing below keep to 18-point coordinates.
    QPixmap image(int(symbolSide * ratio), int(symbolSide * ratio));
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const QColor color = selected_ ? palette().color(QPalette::HighlightedText) : style::accent(palette());
    paintSymbol(painter, QRectF(1, 1, symbolSide - 2, symbolSide - 2), symbolName(item_), color);
    // Drawing has to be finished before the label takes the pixmap.
    painter.end();
    symbol_->setPixmap(image);
}

void SidebarRow::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    recolour();
    // The highlight is drawn by paintEvent, so new colours on the two labels alone would leave the
    // old background in place.
    update();
}

void SidebarRow::recolour() {
    style::setTextColor(*title_, selected_ ? palette().color(QPalette::HighlightedText)
                                           : palette().color(QPalette::WindowText));
    refreshSymbol();
}

void SidebarRow::changeEvent(QEvent* event) {
    // The title's colour is set, not inherited: a new look (light, dark) sets it again.
    if (event->type() == QEvent::PaletteChange) recolour();
    QWidget::changeEvent(event);
}

void SidebarRow::paintEvent(QPaintEvent*) {
    // An unselected row paints nothing, so the column's own background shows through.
    if (!selected_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, palette().color(QPalette::Highlight));
}

void SidebarRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked(item_);
}

SidebarHeader::SidebarHeader(QWidget* parent) : QWidget(parent), name_(new ElidedLabel(QStringLiteral("Muvelo"), this)) {
    setObjectName("sidebarHeader");
    auto* layout = new QHBoxLayout(this);
    // Margins, icon and gap take 70, which stays within the 81 that the version 99 metrics allow
    // beside the name.
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setObjectName("appIcon");
    icon->setFixedSize(28, 28);
    icon->setPixmap(QApplication::windowIcon().pixmap(28, 28));
    layout->addWidget(icon);
    // The product name is never translated.
    name_->setFont(SidebarState::headerFont());
    layout->addWidget(name_);
    layout->addStretch(1);
    connect(name_, &ElidedLabel::drawnWidthChanged, this, &SidebarHeader::nameWidthChanged);
}

SidebarFooter::SidebarFooter(std::function<void()> feedback, QWidget* parent)
    : QWidget(parent), feedback_(std::move(feedback)), button_(new QPushButton(this)) {
    setObjectName("sidebarFooter");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    button_->setObjectName("feedback");
    button_->setFlat(true);
    button_->setIcon(symbolIcon("github"));
    button_->setIconSize(QSize(16, 16));
    button_->setFont(style::callout());
    button_->setStyleSheet("QPushButton { border: none; padding: 0; text-align: left; }");
    recolour();
    connect(button_, &QPushButton::clicked, this, [this] {
        // An empty function is allowed; calling one would throw std::bad_function_call.
        if (feedback_) feedback_();
    });
    layout->addWidget(button_);
    layout->addStretch(1);
    new PushedCursor(this, Qt::PointingHandCursor, true);
    retranslate();
}

void SidebarFooter::retranslate() {
    button_->setText(localized("Feedback"));
}

void SidebarFooter::mousePressEvent(QMouseEvent* event) {
    // The whole footer is the button's hit area.
    if (event->button() == Qt::LeftButton) button_->click();
}

// navigation and state are kept as references and must outlive the view. listLayout_ is built on
// list_, so list_ has to stay declared before it.
SidebarView::SidebarView(AppNavigation& navigation, SidebarState& state, SidebarPages pages,
                         std::function<void()> feedback, QWidget* parent)
    : QWidget(parent), navigation_(navigation), state_(state), pages_(pages), header_(new SidebarHeader(this)),
      list_(new QWidget(this)), listLayout_(new QVBoxLayout(list_)), footer_(new SidebarFooter(std::move(feedback), this)) {
    setObjectName("sidebar");
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    listLayout_->setContentsMargins(SidebarRow::listInset, 0, SidebarRow::listInset, 0);
    listLayout_->setSpacing(2);
    layout->addWidget(list_, 1);
    layout->addWidget(footer_);
    connect(header_, &SidebarHeader::nameWidthChanged, this, &SidebarView::checkHeader);
    connect(&navigation_, &AppNavigation::selectedItemChanged, this, &SidebarView::syncSelection);
    connect(&state_, &SidebarState::layoutChanged, this, &SidebarView::applyWidth);
    connect(&state_, &SidebarState::columnVisibilityChanged, this, &SidebarView::applyWidth);
    rebuild();
    applyWidth();
}

SidebarView::~SidebarView() {
    // Shortcuts parented to the sidebar's parent would not go away with this widget. If that
    // parent has already deleted them, the QPointer is null and delete does nothing.
    for (const QPointer<QShortcut>& shortcut : shortcuts_) delete shortcut.data();
}

void SidebarView::setPages(SidebarPages pages) {
    if (pages == pages_) return;
    pages_ = pages;
    rebuild();
}

void SidebarView::rebuild() {
    // hasFocus follows the focus proxy, which is a row about to be deleted, so it is read before
    // the proxy is cleared. The last line of this method gives the focus back through the new
    // proxy.
    const bool focused = hasFocus();
    setFocusProxy(nullptr);
    // takeAt hands over the layout item but not its widget, so both are deleted. For spacing and
    // stretch items widget() is null.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    rows_.clear();
    sections_.clear();
    for (const QPointer<QShortcut>& shortcut : shortcuts_) delete shortcut.data();
    shortcuts_.clear();
    auto addSection = [&](const char* heading, const std::vector<NavigationItem>& items) {
        if (heading != nullptr) {
            auto* label = new QLabel(localized(heading), list_);
            QFont font = style::caption();
            font.setWeight(QFont::DemiBold);
            label->setFont(font);
            style::followTextColor(*label, style::secondaryText);
            label->setContentsMargins(SidebarRow::padding, 10, 0, 2);
            listLayout_->addWidget(label);
            // Only the pointer to the heading is stored, for translating it again later, so
            // headings must be string literals or live as long as the view.
            sections_.emplace_back(label, heading);
        } else if (!rows_.empty()) {
            listLayout_->addSpacing(10);
        }
        for (NavigationItem item : items) {
            auto* row = new SidebarRow(item, list_);
            row->setMinimumHeight(SidebarRow::symbolSide + 10);
            if (state_.layout().metrics.rowLabelAtIdealWidth) {
                row->titleLabel().setMinimumWidth(row->titleLabel().sizeHint().width());
            }
            connect(row, &SidebarRow::clicked, &navigation_, &AppNavigation::setSelectedItem);
            connect(row, &SidebarRow::titleWidthChanged, this, &SidebarView::checkRow);
            listLayout_->addWidget(row);
            rows_[item] = row;
        }
    };
    addSection(nullptr, {NavigationItem::dashboard});
    addSection("Configuration", pages_.configurationItems());
    addSection("Automation", {NavigationItem::automation});
    addSection("Monitoring", {NavigationItem::connections, NavigationItem::traffic, NavigationItem::activity});
    addSection(nullptr, {NavigationItem::settings});
    listLayout_->addStretch(1);
    // Keys go by position, so they shift with the pages shown: rules is Ctrl+3 without the two
    // optional pages and Ctrl+5 with both. With both there are eleven rows, and settings, the
    // last, has no key.
    std::vector<SidebarRow*> listed = rows();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const QKeySequence keys = shortcutForRow(i);
        if (keys.isEmpty()) continue;
        listed[i]->setShortcut(keys);
        auto* shortcut = new QShortcut(keys, parentWidget() != nullptr ? parentWidget() : this);
        const NavigationItem item = listed[i]->item();
        // Passing this as the context ends the connection with the view, even when the shortcut
        // belongs to the parent.
        connect(shortcut, &QShortcut::activated, this, [this, item] { navigation_.setSelectedItem(item); });
        shortcuts_.push_back(shortcut);
    }
    syncSelection();
    if (focused) setFocus(Qt::OtherFocusReason);
}

QKeySequence SidebarView::shortcutForRow(std::size_t index) {
    if (index < 9) return QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + int(index)));
    if (index == 9) return QKeySequence(Qt::CTRL | Qt::Key_0);
    return {};
}

std::vector<SidebarRow*> SidebarView::rows() const {
    std::vector<SidebarRow*> ordered;
    for (int i = 0; i < listLayout_->count(); ++i) {
        // The layout gives the order on screen, while rows_ is sorted by NavigationItem. Headings
        // fail the cast, and spacers have no widget, so both are skipped.
        if (auto* row = qobject_cast<SidebarRow*>(listLayout_->itemAt(i)->widget())) ordered.push_back(row);
    }
    return ordered;
}

SidebarRow* SidebarView::row(NavigationItem item) const {
    auto found = rows_.find(item);
    return found == rows_.end() ? nullptr : found->second;
}

std::vector<QLabel*> SidebarView::sectionHeaders() const {
    std::vector<QLabel*> labels;
    for (const auto& [label, key] : sections_) labels.push_back(label);
    return labels;
}

void SidebarView::syncSelection() {
    for (auto& [item, row] : rows_) row->setSelected(item == navigation_.selectedItem());
    // The column is one stop for Tab; its focus is on the chosen row, which a screen reader names.
    const bool focused = hasFocus();
    SidebarRow* chosen = row(navigation_.selectedItem());
    setFocusProxy(chosen);
    if (focused && chosen != nullptr) chosen->setFocus(Qt::OtherFocusReason);
}

void SidebarView::applyWidth() {
    const SidebarState::ColumnWidth width = state_.columnWidth();
    setVisible(state_.columnVisibility() == ColumnVisibility::all);
    // While the column is hidden, the ideal width is the state's 230 and not the fitted one.
    setFixedWidth(int(std::lround(width.ideal)));
}

void SidebarView::checkRow(NavigationItem item, int width) {
    // A width of zero or less says nothing about truncation, and an item without a measured width
    // cannot be judged.
    if (width <= 0) return;
    auto found = state_.rowTextWidths().find(item);
    if (found == state_.rowTextWidths().end()) return;
    // Label widths are whole numbers and measured ones are not, hence the half-point tolerance: a
    // title of 80.4 drawn at 80 passes, while 80.7 drawn at 80 asks to grow.
    if (width < found->second - 0.5) growLater();
}

void SidebarView::checkHeader(int width) {
    if (width > 0 && width < state_.layout().headerTextWidth - 0.5) growLater();
}

// After the current layout pass, so the main view has written the sidebar's new width first.
void SidebarView::growLater() {
    // Several labels may report in one pass; the flag turns them into a single growth of one step.
    // It is cleared before growing, so reports caused by the new width can queue the next step.
    if (growthQueued_) return;
    growthQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        growthQueued_ = false;
        state_.growForTruncatedLabel();
    });
}

void SidebarView::recheckTruncation() {
    // Tests the labels' present widths without waiting for drawnWidthChanged, which is useful when
    // the measured widths changed and the drawn ones did not.
    checkHeader(header_->nameLabel().width());
    for (auto& [item, row] : rows_) checkRow(item, row->titleLabel().width());
}

void SidebarFooter::recolour() {
    style::followTextColor(*button_, style::secondaryText);
    QPalette tinted = button_->palette();
    tinted.setColor(QPalette::ButtonText, style::secondaryText(palette()));
    // This changes the button's palette and not the footer's, so it does not send the footer
    // another PaletteChange and recolour does not call itself again.
    button_->setPalette(tinted);
}

void SidebarFooter::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) recolour();
    QWidget::changeEvent(event);
}

void SidebarView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        for (auto& [label, key] : sections_) style::followTextColor(*label, style::secondaryText);
        update();
    }
    // Rows and headings are translated in place, so selection, focus and shortcuts survive. The
    // header is left out because its name stays the same, and measured widths reach the state
    // separately through updateTextWidths.
    if (event->type() == QEvent::LanguageChange) {
        for (auto& [item, row] : rows_) row->retranslate();
        for (auto& [label, key] : sections_) label->setText(localized(key));
        footer_->retranslate();
    }
    QWidget::changeEvent(event);
}

void SidebarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window).darker(104));
    // The column's edge, inside its own width.
    painter.fillRect(QRect(width() - 1, 0, 1, height()), style::separator(palette()));
}

void SidebarView::keyPressEvent(QKeyEvent* event) {
    // The focus sits on the chosen row, which does not handle keys, so they travel up through
    // list_ to this widget. Other keys go to the base class, which lets them travel further.
    if (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) {
        QWidget::keyPressEvent(event);
        return;
    }
    std::vector<SidebarRow*> listed = rows();
    auto at = std::find_if(listed.begin(), listed.end(),
                           [&](SidebarRow* row) { return row->item() == navigation_.selectedItem(); });
    // If the selected page has no row, there is no neighbour to move to. At the first and last row
    // the selection stays put and does not wrap.
    if (at == listed.end()) return;
    if (event->key() == Qt::Key_Up && at != listed.begin()) navigation_.setSelectedItem((*(at - 1))->item());
    if (event->key() == Qt::Key_Down && at + 1 != listed.end()) navigation_.setSelectedItem((*(at + 1))->item());
}

} // namespace muvelo
