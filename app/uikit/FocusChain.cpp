#include "app/uikit/FocusChain.h"

#include <QBoxLayout>
#include <QFormLayout>
#include <QGridLayout>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>
#include <set>
#include <tuple>

namespace muvelo {

namespace {

bool takesFocus(const QWidget& widget) { return widget.focusPolicy() != Qt::NoFocus; }

// The chain is a ring through every widget of the window; a guard keeps a broken one from spinning.
constexpr int chainGuard = 100000;

bool isTabStop(const QWidget& widget) { return (widget.focusPolicy() & Qt::TabFocus) != 0 && widget.focusProxy() == nullptr; }

class LayoutWalk {
public:
    std::vector<QWidget*> stops;

    void widget(QWidget& at, bool root = false) {
        if ((at.isWindow() && !root) || !seen_.insert(&at).second) return;
        if (isTabStop(at)) stops.push_back(&at);
        if (auto* scroll = qobject_cast<QScrollArea*>(&at)) {
            if (scroll->widget() != nullptr) widget(*scroll->widget());
            return;
        }
        if (at.layout() != nullptr) layout(*at.layout());
        // Children no layout places (and a layout's strays) follow in the order they were made.
        for (QObject* child : at.children()) {
            if (auto* inner = qobject_cast<QWidget*>(child)) widget(*inner);
        }
    }

private:
    void layout(QLayout& at) {
        std::vector<QLayoutItem*> items;
        for (int i = 0; i < at.count(); ++i) items.push_back(at.itemAt(i));
        if (auto* grid = qobject_cast<QGridLayout*>(&at)) {
            std::vector<std::tuple<int, int, int>> places;
            for (int i = 0; i < grid->count(); ++i) {
                int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
                grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
                places.emplace_back(row, column, i);
            }
            std::stable_sort(places.begin(), places.end());
            items.clear();
            for (const auto& place : places) items.push_back(grid->itemAt(std::get<2>(place)));
        } else if (auto* form = qobject_cast<QFormLayout*>(&at)) {
            std::vector<std::tuple<int, int, int>> places;
            for (int i = 0; i < form->count(); ++i) {
                int row = 0;
                QFormLayout::ItemRole role = QFormLayout::LabelRole;
                form->getItemPosition(i, &row, &role);
                places.emplace_back(row, role == QFormLayout::FieldRole ? 1 : role == QFormLayout::LabelRole ? 0 : 2, i);
            }
            std::stable_sort(places.begin(), places.end());
            items.clear();
            for (const auto& place : places) items.push_back(form->itemAt(std::get<2>(place)));
        } else if (auto* box = qobject_cast<QBoxLayout*>(&at)) {
            if (box->direction() == QBoxLayout::RightToLeft || box->direction() == QBoxLayout::BottomToTop) {
                std::reverse(items.begin(), items.end());
            }
        }
        for (QLayoutItem* item : items) {
            if (item == nullptr) continue;
            if (QWidget* inner = item->widget()) {
                widget(*inner);
            } else if (QLayout* nested = item->layout()) {
                layout(*nested);
            }
        }
    }

    std::set<const QWidget*> seen_;
};

} // namespace

void orderTabsAsLaidOut(QWidget& root) {
    LayoutWalk walk;
    walk.widget(root, true);
    chainTabOrder(walk.stops);
}

void chainTabOrder(const std::vector<QWidget*>& widgets) {
    QWidget* previous = nullptr;
    std::set<const QWidget*> placed;
    // Qt reads the chain as a ring of the widgets that take focus: moving the first one after the last
    // looks done already. The window itself marks where Tab starts, so it takes part while the chain is set.
    QWidget* window = nullptr;
    Qt::FocusPolicy windowPolicy = Qt::NoFocus;
    for (QWidget* widget : widgets) {
        if (widget == nullptr || !takesFocus(*widget) || !placed.insert(widget).second) continue;
        if (previous != nullptr) {
            if (window == nullptr) {
                window = widget->window();
                windowPolicy = window->focusPolicy();
                if (windowPolicy == Qt::NoFocus) window->setFocusPolicy(Qt::TabFocus);
            }
            QWidget::setTabOrder(previous, widget);
        }
        previous = widget;
    }
    if (window != nullptr && windowPolicy == Qt::NoFocus) window->setFocusPolicy(Qt::NoFocus);
}

std::vector<QWidget*> tabStopsIn(const QWidget& container) {
    std::vector<QWidget*> stops;
    QWidget* at = container.nextInFocusChain();
    for (int guard = 0; at != nullptr && at != &container && guard < chainGuard; ++guard, at = at->nextInFocusChain()) {
        if (container.isAncestorOf(at) && isTabStop(*at)) {
            stops.push_back(at);
        }
    }
    return stops;
}

QWidget* focusableBefore(const QWidget& widget) {
    const QWidget* window = widget.window();
    QWidget* at = widget.previousInFocusChain();
    for (int guard = 0; at != nullptr && at != &widget && guard < chainGuard; ++guard, at = at->previousInFocusChain()) {
        if (at == window) return nullptr;
        if (!widget.isAncestorOf(at) && takesFocus(*at)) return at;
    }
    return nullptr;
}

QWidget* firstTabStop(QWidget& widget) {
    QWidget* self = &widget;
    while (self->focusProxy() != nullptr) self = self->focusProxy();
    if ((self->focusPolicy() & Qt::TabFocus) != 0) return self;
    const std::vector<QWidget*> inside = tabStopsIn(widget);
    return inside.empty() ? nullptr : inside.front();
}

void placeBeforeInTabOrder(QWidget& widget, QWidget& next) {
    if (!takesFocus(widget) || !takesFocus(next)) return;
    QWidget* before = focusableBefore(next);
    if (before == &widget) return;
    if (before != nullptr) {
        QWidget::setTabOrder(before, &widget);
        return;
    }
    // Nothing before `next` takes focus, and the chain can only be told what follows what: `widget` leads,
    // and `next` with everything after it follows again in its order.
    std::vector<QWidget*> order{&widget, &next};
    const QWidget* window = next.window();
    QWidget* at = next.nextInFocusChain();
    for (int guard = 0; at != nullptr && at != window && at != &next && guard < chainGuard; ++guard, at = at->nextInFocusChain()) {
        if (at != &widget && takesFocus(*at)) order.push_back(at);
    }
    chainTabOrder(order);
}

} // namespace muvelo
