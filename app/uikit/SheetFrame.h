#pragma once

// The frame the sheets share, top to bottom: the title row, a divider, the content (which takes the
// height left), a divider and the bottom button row, each row 16 points in from every edge. Made in the
// order it reads: the title row first, then the content, then the buttons, so that widgets made on the
// way keep the tab chain in reading order. The control that takes the focus is scrolled into view.

#include "app/uikit/DeclaredLayout.h"

#include <optional>

class QVBoxLayout;

namespace muvelo {

class SheetFrame {
public:
    // How the sheet draws its dividers.
    using Divider = QFrame* (*)(QWidget* parent);
    // The plain line the list pages draw too.
    static QFrame* plainDivider(QWidget* parent);
    // The raised-edge line of the system's own frames.
    static QFrame* sunkenDivider(QWidget* parent);
    // A plain line in the text's colour.
    static QFrame* textDivider(QWidget* parent);

    // `sheet` gets a flush column holding the title row of `title` and its divider.
    SheetFrame(QWidget& sheet, std::initializer_list<ui::Item> title, Divider divider = plainDivider);
    // The same with a title row of its own margins or spacing; margins left out stay the frame's.
    SheetFrame(QWidget& sheet, std::initializer_list<ui::Item> title, Divider divider, ui::Box titleRow);

    // The content under the title, stretched, and the divider above the buttons.
    void content(QWidget* content);
    // Content of several items (a box, or a list with the line under it), each with the stretch it is
    // declared with, and the divider above the buttons.
    void content(std::initializer_list<ui::Item> items);
    // The bottom row: Cancel first where there is one, the default button last.
    void buttons(std::initializer_list<ui::Item> items, std::optional<int> spacing = {});
    // The same with margins of its own; margins left out stay the frame's.
    void buttons(std::initializer_list<ui::Item> items, ui::Box row);

    QVBoxLayout& column() const noexcept { return *column_; }

private:
    QWidget& sheet_;
    Divider divider_;
    QVBoxLayout* column_;
};

} // namespace muvelo
