#include "app/uikit/DeclaredLayout.h"

#include "app/uikit/FocusChain.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

namespace muvelo::ui {

namespace {

template <class Layout>
Layout* layBox(Layout* layout, std::initializer_list<Item> items, const Box& box) {
    if (box.margins) layout->setContentsMargins(*box.margins);
    if (box.spacing) layout->setSpacing(*box.spacing);
    for (const Item& item : items) item.addTo(*layout);
    return layout;
}

} // namespace

void Item::addTo(QBoxLayout& box) const {
    switch (kind_) {
    case Kind::widget: box.addWidget(widget_, amount_, alignment_); break;
    case Kind::layout: box.addLayout(layout_, amount_); break;
    case Kind::stretch: box.addStretch(amount_); break;
    case Kind::space: box.addSpacing(amount_); break;
    }
}

QHBoxLayout* row(std::initializer_list<Item> items, Box box) { return layBox(new QHBoxLayout(), items, box); }

QVBoxLayout* column(std::initializer_list<Item> items, Box box) { return layBox(new QVBoxLayout(), items, box); }

QHBoxLayout* rowOn(QWidget* host, std::initializer_list<Item> items, Box box) { return layBox(new QHBoxLayout(host), items, box); }

QVBoxLayout* columnOn(QWidget* host, std::initializer_list<Item> items, Box box) { return layBox(new QVBoxLayout(host), items, box); }

QWidget* rowWidget(QWidget* parent, std::initializer_list<Item> items, std::optional<int> spacing) {
    auto* host = new QWidget(parent);
    rowOn(host, items, {flush, spacing});
    return host;
}

QWidget* columnWidget(QWidget* parent, std::initializer_list<Item> items, std::optional<int> spacing) {
    auto* host = new QWidget(parent);
    columnOn(host, items, {flush, spacing});
    return host;
}

void append(QBoxLayout& box, std::initializer_list<Item> items) {
    for (const Item& item : items) item.addTo(box);
}

void append(QWidget& host, std::initializer_list<Item> items) { append(*static_cast<QBoxLayout*>(host.layout()), items); }

FormCard::FormCard(QWidget* parent) : QFrame(parent) {}

void FormCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, style::controlBackground(palette()));
    painter.setPen(QPen(style::separator(palette()), 1));
    painter.drawPath(path);
}

FormCard* section(QVBoxLayout& form) {
    auto* card = new FormCard(form.parentWidget());
    columnOn(card, {}, {QMargins(12, 10, 12, 10), 8});
    form.addWidget(card);
    return card;
}

QWidget* field(QWidget* parent, Labelled parts, FieldLook look) {
    auto [label, control] = parts;
    auto* row = new QWidget(parent);
    auto* layout = rowOn(row, {}, {flush, 6});
    if (label) {
        // The labels of grown controls share one column, so the controls line up.
        if (look.grows) label->setMinimumWidth(110);
        layout->addWidget(label);
    }
    HelpGlyph* glyph = look.help ? HelpGlyph::explaining(look.help, row) : nullptr;
    if (glyph) layout->addWidget(glyph);
    layout->addSpacing(8);
    if (!look.grows) layout->addStretch(1);
    layout->addWidget(control, look.grows ? 1 : 0);
    // The control was made before its row: Tab reaches the glyph first, as it reads.
    if (glyph) {
        if (QWidget* stop = firstTabStop(*control)) placeBeforeInTabOrder(*glyph, *stop);
    }
    return row;
}

QWidget* switchRow(QWidget* parent, QCheckBox* box, const char* help) {
    auto* row = new QWidget(parent);
    auto* layout = rowOn(row, {box}, {flush, 6});
    if (help) layout->addWidget(HelpGlyph::explaining(help, row));
    layout->addStretch(1);
    return row;
}

ScrollColumn scrollColumn(QWidget* parent, Box box) {
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(area);
    return {area, body, columnOn(body, {}, box)};
}

QLabel* Texts::label(const char* key, QWidget* parent) { return text(new QLabel(parent), key); }

void Texts::show() const {
    for (const auto& set : sets_) set();
}

} // namespace muvelo::ui
