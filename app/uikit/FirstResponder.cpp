#include "app/uikit/FirstResponder.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

namespace muvelo {

FirstResponderWatcher::FirstResponderWatcher(QWidget* view, Action action)
    : QObject(view), view_(view), action_(std::move(action)) {
    connect(qApp, &QApplication::focusChanged, this, &FirstResponderWatcher::focusChanged);
}

void FirstResponderWatcher::focusChanged(QWidget* old, QWidget* now) {
    if (view_ == nullptr) return;
    QWidget* window = view_->window();
    const bool mine = (old != nullptr && old->window() == window) || (now != nullptr && now->window() == window);
    if (!mine) return;
    QPointer<FirstResponderWatcher> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self == nullptr || self->view_ == nullptr || !self->action_) return;
        QWidget* focus = QApplication::focusWidget();
        if (focus != nullptr && focus->window() != self->view_->window()) focus = nullptr;
        self->action_(focus);
    });
}

FirstResponderWatcher* onFirstResponderChange(QWidget* view, FirstResponderWatcher::Action action) {
    return new FirstResponderWatcher(view, std::move(action));
}

FirstResponderWatcher* focusedFieldScrolling(QWidget* view) {
    return onFirstResponderChange(view, scrollFocusedFieldIntoView);
}

QWidget* viewToReveal(QWidget* responder) {
    if (responder == nullptr) return nullptr;
    if (qobject_cast<QLineEdit*>(responder) != nullptr) return responder;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(responder)) return plain->isReadOnly() ? nullptr : responder;
    if (auto* rich = qobject_cast<QTextEdit*>(responder)) return rich->isReadOnly() ? nullptr : responder;
    if (qobject_cast<QAbstractItemView*>(responder) != nullptr) return nullptr;
    if (qobject_cast<QAbstractButton*>(responder) != nullptr || qobject_cast<QComboBox*>(responder) != nullptr ||
        qobject_cast<QAbstractSpinBox*>(responder) != nullptr || qobject_cast<QAbstractSlider*>(responder) != nullptr) {
        return responder;
    }
    return nullptr;
}

void scrollFocusedFieldIntoView(QWidget* responder) {
    if (QWidget* view = viewToReveal(responder)) scrollIntoEnclosingScrollViews(view);
}

namespace {

QScrollArea* enclosingScrollArea(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
        // The viewport's parent is the area; the area's own document is its widget().
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            if (area->widget() != nullptr && area->widget()->isAncestorOf(widget)) return area;
        }
    }
    return nullptr;
}

void scrollTo(QScrollBar* bar, int low, int high, int visibleLow, int span) {
    if (low < visibleLow) {
        bar->setValue(bar->value() - (visibleLow - low));
    } else if (high > visibleLow + span) {
        bar->setValue(bar->value() + (high - visibleLow - span));
    }
}

} // namespace

void scrollIntoEnclosingScrollViews(QWidget* view) {
    for (QScrollArea* area = enclosingScrollArea(view); area != nullptr; area = enclosingScrollArea(area)) {
        QWidget* document = area->widget();
        QRect wanted(view->mapTo(document, QPoint(0, 0)), view->size());
        wanted.adjust(0, -8, 0, 8);
        const QRect visible(document->mapFrom(area->viewport(), QPoint(0, 0)), area->viewport()->size());
        if (visible.height() < wanted.height()) continue;
        scrollTo(area->verticalScrollBar(), wanted.top(), wanted.bottom() + 1, visible.top(), visible.height());
        if (wanted.width() <= visible.width()) {
            scrollTo(area->horizontalScrollBar(), wanted.left(), wanted.right() + 1, visible.left(), visible.width());
        }
    }
}

} // namespace muvelo
