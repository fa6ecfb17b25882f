#pragma once

// The keyboard's place in rows a page draws anew on each change (a save, a status report, a key that moved
// or removed a row): the old widgets go, and the focus would go with them. `RowFocus` reads before which row
// had it, by what the row shows, and on which of its controls; `RowFocusPlace::restore` gives it back in the
// new row: the same control where it still works, else the row's next that does. `CurrentRow` keeps an
// item view's current row the same way.

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace muvelo {

// The widgets row `row` is made of: the row itself, or a table row's cells.
using RowWidgets = std::function<std::vector<QWidget*>(std::size_t row)>;

// Where the focus is among rows: the row's place, and the control of it that has it.
struct RowFocusPlace {
    std::size_t row = 0;
    QString control;     // its name
    bool onRow = false;  // the row itself (its first widget) has it

    // The place of the focus among `rows` rows; none when it is in none of them.
    static std::optional<RowFocusPlace> find(std::size_t rows, const RowWidgets& widgets);
    // The same place among `rows` rows (at least one), the last standing in for those past it.
    RowFocusPlace within(std::size_t rows) const { return {std::min(row, rows - 1), control, onRow}; }

    // Gives the focus back in this row drawn anew, made of `widgets`, whose `controls` come in Tab order
    // (none given: the buttons in `widgets`): to the row itself where it had it and takes focus, else to the
    // same control where it still works, else to the next one that does, round to the row's first. `guarded`,
    // a control with a consequence (delete, remove, activate), takes it only where it had it, never in
    // another's place. What was made just now is shown first. False when nothing in the row can take it.
    bool restore(const std::vector<QWidget*>& widgets, std::vector<QWidget*> controls = {}, const QWidget* guarded = nullptr) const;
};

template <typename Key>
class RowFocus {
public:
    // What happens where the focus's row is gone from the new rows.
    enum class Gone {
        lost,        // the page decides
        nextInPlace, // the row now at its place, as if the row itself had had it
    };

    // Read before the rows are drawn anew: `keys[i]` is what row i shows.
    RowFocus(const std::vector<Key>& keys, const RowWidgets& widgets) {
        if (const auto place = RowFocusPlace::find(keys.size(), widgets)) {
            key_ = keys[place->row];
            place_ = *place;
        }
    }

    // Whether one of the rows had the focus.
    explicit operator bool() const { return key_.has_value(); }

    // Its place in the rows drawn anew, `keys` what they show.
    std::optional<RowFocusPlace> in(const std::vector<Key>& keys, Gone gone = Gone::lost) const {
        if (!key_) return std::nullopt;
        if (const auto found = std::find(keys.begin(), keys.end(), *key_); found != keys.end()) {
            return RowFocusPlace{std::size_t(found - keys.begin()), place_.control, place_.onRow};
        }
        if (gone == Gone::lost || keys.empty()) return std::nullopt;
        return RowFocusPlace{place_.row, QString(), true}.within(keys.size());
    }

private:
    std::optional<Key> key_;
    RowFocusPlace place_;
};

// An item view's current row, read before its rows are drawn anew (its model reset) and made current again
// after, in the same column, wherever what it shows went. `keyAt(row)` is what a row shows, an optional read
// before and after; a row that shows none is not followed.
template <typename KeyAt>
class CurrentRow {
public:
    CurrentRow(const QAbstractItemView& view, KeyAt keyAt) : keyAt_(std::move(keyAt)), column_(view.currentIndex().column()) {
        if (const QModelIndex current = view.currentIndex(); current.isValid()) key_ = keyAt_(current.row());
    }

    void restore(QAbstractItemView& view) const {
        if (!key_) return;
        const QAbstractItemModel* model = view.model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (keyAt_(row) == key_) {
                view.setCurrentIndex(model->index(row, column_));
                return;
            }
        }
    }

private:
    KeyAt keyAt_;
    int column_;
    decltype(std::declval<KeyAt&>()(0)) key_;
};

} // namespace muvelo
