#pragma once

// Which widget of a window has the keyboard focus, reported after each change, and the one reaction the
// app's sheets build on it: the control that takes the focus is scrolled into view in every scroll area
// around it, with 8 points above and below.

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace muvelo {

// Reports the new focus widget of the window that shows `view` (none when the window holds no focus)
// after each change, from the event loop, never inside the change itself, and always to the latest
// action. Lives as a child of `view`; it watches whatever window `view` is in at the moment.
class FirstResponderWatcher : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void(QWidget* responder)>;
    FirstResponderWatcher(QWidget* view, Action action);
    void setAction(Action action) { action_ = std::move(action); }

private:
    void focusChanged(QWidget* old, QWidget* now);
    QPointer<QWidget> view_;
    Action action_;
};

FirstResponderWatcher* onFirstResponderChange(QWidget* view, FirstResponderWatcher::Action action);
// The scrolling of focused fields behind `view`.
FirstResponderWatcher* focusedFieldScrolling(QWidget* view);

// The view a new focus widget asks to be revealed: a line edit itself; an editable multi-line editor
// (the whole editor); any other focusable control itself; nothing for a list or table, a read-only
// editor, or anything else.
QWidget* viewToReveal(QWidget* responder);
void scrollFocusedFieldIntoView(QWidget* responder);
// In each scroll area around `view`, innermost first: scrolls its rectangle, grown by 8 points above
// and below, into sight, unless it is taller than the visible area.
void scrollIntoEnclosingScrollViews(QWidget* view);

} // namespace muvelo
