#include "app/uikit/SheetFrame.h"

#include "app/uikit/ListTablePage.h"

#include <QBoxLayout>
#include <QFrame>

namespace muvelo {

namespace {

constexpr QMargins sheetRowMargins(16, 16, 16, 16);

} // namespace

QFrame* SheetFrame::plainDivider(QWidget* parent) { return listtable::divider(parent); }

QFrame* SheetFrame::sunkenDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

SheetFrame::SheetFrame(QWidget& sheet, std::initializer_list<ui::Item> title, Divider divider)
    : sheet_(sheet), divider_(divider), column_(ui::columnOn(&sheet, {}, {ui::flush, 0})) {
    ui::append(*column_, {ui::row(title, {sheetRowMargins}), divider_(&sheet_)});
}

void SheetFrame::content(QWidget* content) { ui::append(*column_, {ui::grow(content), divider_(&sheet_)}); }

void SheetFrame::buttons(std::initializer_list<ui::Item> items, std::optional<int> spacing) {
    column_->addLayout(ui::row(items, {sheetRowMargins, spacing}));
}

} // namespace muvelo
