#pragma once

// Layouts written as what they hold: a row or a column is declared as its items in order (widgets,
// nested boxes, stretches, fixed spaces) with its margins and spacing, and built in one call. On it the
// grouped form's pieces (its section cards, labelled fields and switch rows), the scrolled column of a
// sheet, and the interface texts a view sets again on every render.
//
// A braced list is evaluated in the order written, so widgets made inside a declaration are made, and
// join the window's tab chain, in reading order.

#include "app/shell/AppLanguage.h"

#include <QFrame>
#include <QMargins>
#include <QString>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLayout;
class QScrollArea;
class QVBoxLayout;

namespace muvelo::ui {

// A box's margins and spacing; what is left out stays Qt's (a nested box: no margins, its parent's
// spacing; a widget's own box: the style's).
struct Box {
    std::optional<QMargins> margins = std::nullopt;
    std::optional<int> spacing = std::nullopt;
};

// The margins of a box that lies flush with what holds it.
inline constexpr QMargins flush{0, 0, 0, 0};

// One entry of a declared box: a widget or a nested box (with its stretch factor), a stretch or a
// fixed space.
class Item {
public:
    Item(QWidget* widget, int stretch = 0, Qt::Alignment alignment = {})
        : kind_(Kind::widget), widget_(widget), amount_(stretch), alignment_(alignment) {}
    Item(QLayout* layout, int stretch = 0) : kind_(Kind::layout), layout_(layout), amount_(stretch) {}
    static Item stretch(int factor) { return Item(Kind::stretch, factor); }
    static Item space(int points) { return Item(Kind::space, points); }

    void addTo(QBoxLayout& box) const;

private:
    enum class Kind { widget, layout, stretch, space };
    Item(Kind kind, int amount) : kind_(kind), amount_(amount) {}

    Kind kind_;
    QWidget* widget_ = nullptr;
    QLayout* layout_ = nullptr;
    int amount_ = 0;
    Qt::Alignment alignment_;
};

inline Item stretch(int factor = 1) { return Item::stretch(factor); }
inline Item space(int points) { return Item::space(points); }
// A widget or box that takes the room left, shared by `factor`.
inline Item grow(QWidget* widget, int factor = 1) { return Item(widget, factor); }
inline Item grow(QLayout* layout, int factor = 1) { return Item(layout, factor); }
inline Item aligned(QWidget* widget, Qt::Alignment alignment, int factor = 0) { return Item(widget, factor, alignment); }

// A box of its own, to nest in another.
QHBoxLayout* row(std::initializer_list<Item> items, Box box = {});
QVBoxLayout* column(std::initializer_list<Item> items, Box box = {});
// The box of `host`, which it lays out.
QHBoxLayout* rowOn(QWidget* host, std::initializer_list<Item> items, Box box = {});
QVBoxLayout* columnOn(QWidget* host, std::initializer_list<Item> items, Box box = {});
// A new widget in `parent` holding the items in a flush row or column: one piece of a form to show,
// hide or find again.
QWidget* rowWidget(QWidget* parent, std::initializer_list<Item> items, std::optional<int> spacing = {});
QWidget* columnWidget(QWidget* parent, std::initializer_list<Item> items, std::optional<int> spacing = {});
// More items at the end of a box that exists (a widget's own, or one a frame made).
void append(QBoxLayout& box, std::initializer_list<Item> items);
void append(QWidget& host, std::initializer_list<Item> items);

// ---- The grouped form ----

// A section of the grouped form: the control background in a rounded rectangle (8 points) with a
// separator line, as wide as the form; its rows 8 points apart inside 12 by 10 points of padding.
class FormCard : public QFrame {
public:
    explicit FormCard(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A new section at the end of `form`; its rows go in with append().
FormCard* section(QVBoxLayout& form);

// A field's label and control, made in this order.
struct Labelled {
    QLabel* label;
    QWidget* control;
};

struct FieldLook {
    // The help glyph after the label.
    const char* help = nullptr;
    // A grown control takes the row's width after a label in the shared 110-point column; one that
    // does not keeps its natural size at the trailing edge.
    bool grows = true;
};

// A label, its help glyph, at least 8 points of space and the control. Tab reaches the glyph before the
// control, as it reads.
QWidget* field(QWidget* parent, Labelled parts, FieldLook look = {});
// A switch labelled by its own text, then its help glyph.
QWidget* switchRow(QWidget* parent, QCheckBox* box, const char* help = nullptr);

// ---- Sheets ----

// A frameless scroll area that scrolls only up and down, and the body it is to hold, laid out as a
// column: the area takes the body (setWidget) once its rows are in.
struct ScrollColumn {
    QScrollArea* area;
    QWidget* body;
    QVBoxLayout* column;
};
ScrollColumn scrollColumn(QWidget* parent, Box box);

// ---- Texts ----

// The interface texts of a view's widgets that it sets again whenever it renders, in the language
// chosen then: a label's or a button's text, a control's accessible name, a field's placeholder. Each is
// declared where its widget is made and shown by show().
class Texts {
public:
    // A new label of `key`'s text.
    QLabel* label(const char* key, QWidget* parent);
    template <class Widget>
    Widget* text(Widget* widget, const char* key) {
        add([widget, key] { widget->setText(AppLanguage::localizedForCurrentChoice(key)); });
        return widget;
    }
    template <class Widget>
    Widget* name(Widget* widget, const char* key) {
        add([widget, key] { widget->setAccessibleName(AppLanguage::localizedForCurrentChoice(key)); });
        return widget;
    }
    template <class Field>
    Field* placeholder(Field* field, const char* key) {
        add([field, key] { field->setPlaceholderText(AppLanguage::localizedForCurrentChoice(key)); });
        return field;
    }
    // Sets every text declared, in the order declared.
    void show() const;

private:
    void add(std::function<void()> set) { sets_.push_back(std::move(set)); }
    std::vector<std::function<void()>> sets_;
};

} // namespace muvelo::ui
