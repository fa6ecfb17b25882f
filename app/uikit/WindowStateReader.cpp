/*
 * Turns Qt's window events into writes of a page's Boolean. The probe filters the events of the
 * view, its window and, depending on the watch, the window's native handle or its child windows. A
 * change of window or handle goes through `follow`, which moves the filters and then measures; the
 * other changes measure directly. `evaluate` takes the measurement at once but leaves the write to
 * the event loop.
 */
#include "app/uikit/WindowStateReader.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace muvelo {

namespace {

bool isSheetOf(const QWidget* candidate, const QWidget* window) {
    return candidate->isWindow() && candidate != window && candidate->windowModality() == Qt::WindowModal &&
           candidate->parentWidget() != nullptr && candidate->parentWidget()->window() == window;
}

// A page's value as the two calls that read and write it.
class CalledValue final : public WindowStateValue {
public:
    // Both calls must be set: they are invoked without a check, and an empty std::function throws
    // when called.
    CalledValue(std::function<bool()> read, std::function<void(bool)> write)
        : read_(std::move(read)), write_(std::move(write)) {}
    bool value() override { return read_(); }
    void setValue(bool value) override { write_(value); }

private:
    std::function<bool()> read_;
    std::function<void(bool)> write_;
};

} // namespace

// The view becomes the probe's parent and deletes it. `follow` already measures here, so a first
// value is queued before any event arrives, and written only once the event loop runs.
WindowStateProbe::WindowStateProbe(QWidget* view, Watch watch, Measure measure, std::unique_ptr<WindowStateValue> value)
    : QObject(view), view_(view), watch_(watch), measure_(std::move(measure)), value_(std::move(value)) {
    view->installEventFilter(this);
    follow(view->window());
}

WindowStateProbe::~WindowStateProbe() = default;

bool WindowStateProbe::windowShown(QWidget* window) {
    if (window == nullptr) return false;
    for (QObject* child : window->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Tested before the window's own state, so a minimised window with a visible sheet still
        // counts as shown.
        if (widget != nullptr && widget->isVisible() && isSheetOf(widget, window)) return true;
    }
    return window->isVisible() && !window->isMinimized();
}

bool WindowStateProbe::windowUnoccluded(QWidget* window) {
    // A widget has no native handle until its native window is created; until then the answer is
    // false.
    if (window == nullptr || window->windowHandle() == nullptr) return false;
    return window->windowHandle()->isExposed();
}

void WindowStateProbe::follow(QWidget* window) {
    // Moving the page within one window changes neither pointer, so the filters stay and nothing
    // is measured.
    if (window == window_ && (window == nullptr || window->windowHandle() == handle_)) return;
    if (window_ != nullptr) window_->removeEventFilter(this);
    if (handle_ != nullptr) handle_->removeEventFilter(this);
    window_ = window;
    handle_ = nullptr;
    if (window_ != nullptr) {
        window_->installEventFilter(this);
        if (watch_ == Watch::shown) watchSheets(window_);
        handle_ = window_->windowHandle();
        // Expose events go to the QWindow, not to the widget, so this watch needs a filter on the
        // handle as well.
        if (handle_ != nullptr && watch_ == Watch::unoccluded) handle_->installEventFilter(this);
    }
    evaluate();
}

void WindowStateProbe::watchSheets(QWidget* window) {
    for (QObject* child : window->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && widget->isWindow()) {
            // This runs again for each added child; removing first keeps a single filter on
            // windows already watched.
            widget->removeEventFilter(this);
            widget->installEventFilter(this);
        }
    }
}

bool WindowStateProbe::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // A view that is its own window skips this branch, so its Show is handled as a window event
    // below.
    if (watched == view_ && view_ != window_) {
        // Moved into, out of or between windows: the view's window may be another now.
        if (type == QEvent::ParentChange || type == QEvent::Show) follow(view_->window());
    } else if (watched == view_ && type == QEvent::ParentChange) {
        follow(view_->window());
    } else if (watched == window_) {
        switch (type) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            // The native window exists from the first show on.
            if (window_->windowHandle() != handle_) {
                follow(window_);
            } else {
                evaluate();
            }
            break;
        case QEvent::ChildAdded:
            // ChildAdded can arrive while the child is still being constructed, before it can be
            // recognised as a widget or a window. The walk therefore waits for the event loop, and
            // checks the window again because it may be gone by then.
            if (watch_ == Watch::shown) QTimer::singleShot(0, this, [this] {
                    if (window_ != nullptr) watchSheets(window_);
                });
            break;
        default: break;
        }
    } else if (watched == handle_) {
        if (type == QEvent::Expose) evaluate();
    } else if (auto* sheet = qobject_cast<QWidget*>(watched); sheet != nullptr && window_ != nullptr) {
        // A window-modal child that begins or ends.
        if ((type == QEvent::Show || type == QEvent::Hide) && isSheetOf(sheet, window_)) evaluate();
    }
    // The base filter returns false, so the probe only observes and the events still reach their
    // targets.
    return QObject::eventFilter(watched, event);
}

void WindowStateProbe::evaluate() {
    const bool value = measure_ ? measure_(window_) : false;
    QPointer<WindowStateProbe> self(this);
    // The value measured now is delivered, even when the window changed again meanwhile.
    QTimer::singleShot(0, this, [self, value] {
        if (self == nullptr) return;
        // Compared on delivery, not on measuring: if the page has come to hold the measured value
        // meanwhile, nothing is written.
        if (self->value_->value() != value) self->value_->setValue(value);
    });
}

// The returned probe belongs to `view`; the caller must not delete it while the view still owns
// it.
WindowStateProbe* trackWindowShown(QWidget* view, std::function<bool()> read, std::function<void(bool)> write) {
    return new WindowStateProbe(view, WindowStateProbe::Watch::shown, &WindowStateProbe::windowShown,
                                std::make_unique<CalledValue>(std::move(read), std::move(write)));
}

WindowStateProbe* trackWindowUnoccluded(QWidget* view, std::function<bool()> read, std::function<void(bool)> write) {
    return new WindowStateProbe(view, WindowStateProbe::Watch::unoccluded, &WindowStateProbe::windowUnoccluded,
                                std::make_unique<CalledValue>(std::move(read), std::move(write)));
}

} // namespace muvelo
