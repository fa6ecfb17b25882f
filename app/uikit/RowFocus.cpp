/*
 * Records which row, and which control in it, has the keyboard focus, and puts the focus back
 * after the rows' widgets have been replaced. `find` must run while the old widgets still exist;
 * it keeps a row index and an object name rather than pointers, so its result outlives them.
 * `restore` matches that name among the new controls, so a control is found again only if its
 * object name stays the same across a redraw.
 */
#include "app/uikit/RowFocus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

namespace muvelo {

std::optional<RowFocusPlace> RowFocusPlace::find(std::size_t rows, const RowWidgets& widgets) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) return std::nullopt;
    for (std::size_t row = 0; row < rows; ++row) {
        // A focus deeper inside the row is kept by object name. One without a name still yields
        // the row, and `restore` then starts at the first control.
        for (QWidget* widget : widgets(row)) {
            if (widget == focus) return RowFocusPlace{row, QString(), true};
            if (widget != nullptr && widget->isAncestorOf(focus)) return RowFocusPlace{row, focus->objectName()};
        }
    }
    return std::nullopt;
}

bool RowFocusPlace::restore(const std::vector<QWidget*>& widgets, std::vector<QWidget*> controls, const QWidget* guarded) const {
    if (widgets.empty()) return false;
    if (controls.empty()) {
        for (QWidget* widget : widgets) {
            if (widget == nullptr) continue;
            for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) controls.push_back(button);
        }
    }
    // The row widget a control lies in: made just now, it is shown with it.
    const auto holder = [&](const QWidget* control) -> QWidget* {
        for (QWidget* widget : widgets) {
            if (widget != nullptr && (widget == control || widget->isAncestorOf(control))) return widget;
        }
        return nullptr;
    };
    // The holder is shown first because a widget inside a hidden parent can't take the focus at
    // once.
    const auto take = [](QWidget& holder, QWidget& widget) {
        holder.show();
        widget.setFocus(Qt::OtherFocusReason);
        return true;
    };
    QWidget* row = widgets.front();
    if (onRow && row != nullptr && row->focusPolicy() != Qt::NoFocus && row->isEnabled()) return take(*row, *row);
    // A control hidden on purpose is out of the row for now; one not shown yet is not.
    std::vector<QWidget*> shown;
    // Null entries and controls that lie in none of `widgets` drop out here, so `holder` can't
    // return null for a control in `shown`.
    for (QWidget* widget : controls) {
        if (widget == nullptr) continue;
        if (QWidget* within = holder(widget); within != nullptr && (within == widget || widget->isVisibleTo(within))) shown.push_back(widget);
    }
    const auto same = std::find_if(shown.begin(), shown.end(), [&](const QWidget* w) { return !control.isEmpty() && w->objectName() == control; });
    const std::size_t from = same == shown.end() ? 0 : std::size_t(same - shown.begin());
    // Tries each shown control once, starting at the remembered one and wrapping round. With A, B,
    // C and `control` B, the order is B, C, A; if B is disabled and C is `guarded`, A gets the
    // focus. Where no name matched, `itsOwn` stays false and `guarded` is passed over even in
    // first place.
    for (std::size_t step = 0; step < shown.size(); ++step) {
        QWidget* candidate = shown[(from + step) % shown.size()];
        const bool itsOwn = same != shown.end() && step == 0;
        if (!candidate->isEnabled() || (candidate == guarded && !itsOwn)) continue;
        return take(*holder(candidate), *candidate);
    }
    return false;
}

} // namespace muvelo
