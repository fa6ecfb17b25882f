/*
 * Builds a sheet from top to bottom in one flush column, adding to its end with each call. The
 * constructor lays the title row and a divider, `content` adds the middle part and another
 * divider, and `buttons` closes with the bottom row, so the order of calls is the order on screen.
 * The column has no spacing of its own; the gaps come from the rows' margins.
 */
#include "app/uikit/SheetFrame.h"

#include "app/uikit/FirstResponder.h"
#include "app/uikit/ListTablePage.h"

#include <QBoxLayout>
#include <QFrame>

namespace muvelo {

namespace {

constexpr QMargins sheetRowMargins(16, 16, 16, 16);

// Fills in only the margins: a spacing left unset is passed on unset, for `ui::row` to settle.
ui::Box sheetRow(const ui::Box& row) { return {row.margins.value_or(sheetRowMargins), row.spacing}; }

} // namespace

QFrame* SheetFrame::plainDivider(QWidget* parent) { return listtable::divider(parent); }

QFrame* SheetFrame::sunkenDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QFrame* SheetFrame::textDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

SheetFrame::SheetFrame(QWidget& sheet, std::initializer_list<ui::Item> title, Divider divider)
    : SheetFrame(sheet, title, divider, {}) {}

// `divider_` is called in the body, so the one function chosen here draws this line and those that
// `content` adds.
SheetFrame::SheetFrame(QWidget& sheet, std::initializer_list<ui::Item> title, Divider divider, ui::Box titleRow)
    : sheet_(sheet), divider_(divider), column_(ui::columnOn(&sheet, {}, {ui::flush, 0})) {
    ui::append(*column_, {ui::row(title, sheetRow(titleRow)), divider_(&sheet_)});
    // Tab scrolls a scroll area to its next control, but a focus given otherwise (a shortcut, the field
    // a failed save points at) would be left out of sight.
    focusedFieldScrolling(&sheet_);
}

// `ui::grow` gives this single widget the stretch; the overload for several items adds them as
// declared, so one of them has to bring its own stretch to fill the height.
void SheetFrame::content(QWidget* content) { ui::append(*column_, {ui::grow(content), divider_(&sheet_)}); }

void SheetFrame::content(std::initializer_list<ui::Item> items) {
    ui::append(*column_, items);
    ui::append(*column_, {divider_(&sheet_)});
}

void SheetFrame::buttons(std::initializer_list<ui::Item> items, std::optional<int> spacing) { buttons(items, ui::Box{std::nullopt, spacing}); }

void SheetFrame::buttons(std::initializer_list<ui::Item> items, ui::Box row) { column_->addLayout(ui::row(items, sheetRow(row))); }

} // namespace muvelo
