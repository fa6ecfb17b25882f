/*
 * Builds the small widgets of the rule editor. Looks travel as names: a component's kind is mapped
 * to a symbol and a colour name, and the name becomes a colour only when the caller's palette is
 * at hand to supply the fallback. The drop zone turns on one flag, raised when a drag led by a
 * local file enters and lowered when the drag leaves or drops; each change asks for a repaint, and
 * painting reads the flag to choose the look. An accepted drop ends in a signal that carries the
 * local path.
 */
#include "app/rules/RuleFormParts.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Symbols.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace muvelo {

namespace ruleform {

// The match is exact and case-sensitive, so "Green" or "secondary" falls through to the palette's
// colour. That one follows the theme, while the named colours are fixed.
QColor namedColor(const std::string& name, const QPalette& palette) {
    if (name == "green") return QColor(52, 168, 83);
    if (name == "blue") return QColor(10, 122, 255);
    if (name == "red") return QColor(220, 53, 69);
    if (name == "orange") return QColor(245, 130, 32);
    if (name == "gray") return QColor(128, 128, 128);
    if (name == "purple") return QColor(150, 80, 200);
    if (name == "teal") return QColor(48, 176, 199);
    if (name == "indigo") return QColor(88, 86, 214);
    return palette.color(QPalette::PlaceholderText);
}

QFrame* roundedCard(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // The "#name" selector keeps the style on this frame; without a selector the child widgets
    // would take the background too. `name` must therefore be usable as a style sheet id.
    frame->setStyleSheet(QString("#%1 { background: palette(base); border-radius: 8px; }").arg(name));
    return frame;
}

QLabel* caption(QWidget* parent, bool wrap) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    // Scaled from the label's own font, so 12 points become 10.2.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(wrap);
    // By default a label guesses the format, and a name holding tags would be shown as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace ruleform

namespace {

// Both pointers refer to string literals, so a look can be copied and returned without anyone
// owning the text.
struct ComponentLook {
    const char* symbol;
    const char* color;
};

ComponentLook componentLook(ComponentScanner::ComponentType type) {
    switch (type) {
    case ComponentScanner::ComponentType::helperApp: return {"app.badge.fill", "orange"};
    case ComponentScanner::ComponentType::xpcService: return {"gearshape.2.fill", "purple"};
    case ComponentScanner::ComponentType::appExtension: return {"puzzlepiece.extension.fill", "green"};
    case ComponentScanner::ComponentType::frameworkXPC: return {"shippingbox.fill", "indigo"};
    case ComponentScanner::ComponentType::machOExecutable: return {"terminal.fill", "gray"};
    case ComponentScanner::ComponentType::mainApp: return {"app.fill", "blue"};
    }
    return {"app.fill", "blue"};
}

// The English text doubles as the localisation key: componentRow looks it up, so new wording here
// needs a matching translation.
const char* componentLabel(ComponentScanner::ComponentType type) {
    switch (type) {
    case ComponentScanner::ComponentType::helperApp: return "Helper App";
    case ComponentScanner::ComponentType::xpcService: return "XPC Service";
    case ComponentScanner::ComponentType::appExtension: return "App Extension";
    case ComponentScanner::ComponentType::frameworkXPC: return "Framework XPC";
    case ComponentScanner::ComponentType::machOExecutable: return "Executable";
    case ComponentScanner::ComponentType::mainApp: return "Main App";
    }
    return "Executable";
}

} // namespace

RuleDropZone::RuleDropZone(QWidget* parent) : QFrame(parent) {
    setObjectName("RuleDropZone");
    // Without this Qt delivers no drag or drop events to the widget.
    setAcceptDrops(true);
    setFixedHeight(100);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 12, 24, 12);
    layout->setSpacing(8);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setForegroundRole(QPalette::PlaceholderText);
    // The stretches above and below share the spare height, which centres the symbol and label in
    // the fixed 100.
    layout->addStretch(1);
    layout->addWidget(symbol_);
    layout->addWidget(label_);
    layout->addStretch(1);
}

void RuleDropZone::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // Only the first URL counts: a drag of a web link followed by a file is refused. The empty
    // test must come first, as front() needs an element.
    if (urls.isEmpty() || !urls.front().isLocalFile()) return event->ignore();
    targeted_ = true;
    update();
    event->acceptProposedAction();
}

void RuleDropZone::dragLeaveEvent(QDragLeaveEvent* event) {
    targeted_ = false;
    update();
    QFrame::dragLeaveEvent(event);
}

void RuleDropZone::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight has to be taken down here, also for a
    // drop that is then ignored.
    targeted_ = false;
    update();
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || !urls.front().isLocalFile()) return event->ignore();
    event->acceptProposedAction();
    emit pathDropped(urls.front().toLocalFile());
}

void RuleDropZone::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor border = targeted_ ? accent : palette().color(QPalette::PlaceholderText);
    if (!targeted_) border.setAlphaF(0.3);
    // The pen is 2 wide and centred on its path, so an inset of 1 keeps the whole stroke inside: a
    // box edge at 1 is painted from 0 to 2.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (targeted_) {
        QColor fill = accent;
        fill.setAlphaF(0.1);
        painter.setBrush(fill);
    }
    QPen pen(border, 2);
    // Dash lengths count in pen widths: with a width of 2 this gives dashes of 8 and gaps of 4.
    pen.setDashPattern({4, 2});
    painter.setPen(pen);
    painter.drawRoundedRect(box, 12, 12);
    symbol_->setPixmap(symbolPixmap("arrow.down.doc", targeted_ ? accent : palette().color(QPalette::PlaceholderText), 32));
    QFrame::paintEvent(event);
}

// The widgets made here belong to `row`, and `row` to `parent`. `reveal` must hold a function,
// since a click calls it without a check.
QWidget* ruleform::componentRow(const ComponentScanner::ScannedComponent& component, const QPalette& palette, QWidget* parent,
                                QObject* context, std::function<void(const std::string&)> reveal) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, 6, 10, 6);
    line->setSpacing(10);
    const ComponentLook look = componentLook(component.type);
    const QColor color = namedColor(look.color, palette);
    auto* symbol = new QLabel(row);
    symbol->setFixedWidth(20);
    symbol->setPixmap(symbolPixmap(look.symbol, color, 14));
    line->addWidget(symbol);
    auto* texts = new QLabel(QString::fromStdString(component.name) + "\n" + QString::fromStdString(component.bundleID), row);
    texts->setTextFormat(Qt::PlainText);
    line->addWidget(texts, 1);
    QLabel* kind = caption(row, false);
    kind->setText(AppLanguage::localizedForCurrentChoice(componentLabel(component.type)));
    // The label's text takes the full colour and its background the same at 15 percent: gray gives
    // #808080 on rgba(128,128,128,0.15). This replaces the placeholder colour that caption set.
    kind->setStyleSheet(QString("color: %1; background: rgba(%2,%3,%4,0.15); border-radius: 4px; padding: 2px 6px;")
                            .arg(color.name())
                            .arg(color.red())
                            .arg(color.green())
                            .arg(color.blue()));
    line->addWidget(kind);
    auto* button = new QToolButton(row);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon("folder"));
    button->setToolTip(AppLanguage::localizedForCurrentChoice("Show in File Manager"));
    setAccessibleTexts(*button, "Show in File Manager");
    // Copied because `component` is only a reference, and a click can come long after the caller's
    // list has changed.
    const std::string path = component.path;
    // With `context` as receiver, Qt drops the connection when that object dies, so `reveal` is
    // not run after it.
    QObject::connect(button, &QToolButton::clicked, context, [reveal = std::move(reveal), path] { reveal(path); });
    line->addWidget(button);
    return row;
}

} // namespace muvelo
