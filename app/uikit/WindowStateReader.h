#pragma once

// Keeps a page's Boolean equal to one fact about the window that shows it: whether the window is on
// screen (visible and not minimised, or carrying a sheet), or whether it is unoccluded (exposed). The
// fact is measured when one of the window's listed changes arrives and when the page moves into or out
// of a window, and handed over from the event loop; nothing is polled. The page's value is written only
// when it differs.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QWidget;
class QWindow;

namespace muvelo {

// The page's Boolean that a probe keeps equal to its fact.
class WindowStateValue {
public:
    virtual ~WindowStateValue() = default;
    virtual bool value() = 0;
    virtual void setValue(bool value) = 0;
};

class WindowStateProbe : public QObject {
    Q_OBJECT
public:
    enum class Watch { shown, unoccluded };
    using Measure = std::function<bool(QWidget* window)>;

    WindowStateProbe(QWidget* view, Watch watch, Measure measure, std::unique_ptr<WindowStateValue> value);
    ~WindowStateProbe() override;

    // A later update of the page: the measure and the value it writes take effect at the next change.
    void setMeasure(Measure measure) { measure_ = std::move(measure); }
    QWidget* observedWindow() const noexcept { return window_; }

    // No window: false. A window carrying a sheet (a window-modal child window on screen): true.
    // Otherwise visible and not minimised.
    static bool windowShown(QWidget* window);
    // No window: false; otherwise whether it is exposed on screen.
    static bool windowUnoccluded(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QWidget* window);
    void watchSheets(QWidget* window);
    void evaluate();

    QPointer<QWidget> view_;
    Watch watch_;
    Measure measure_;
    std::unique_ptr<WindowStateValue> value_;
    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
};

// `read` and `write` are the page's value.
WindowStateProbe* trackWindowShown(QWidget* view, std::function<bool()> read, std::function<void(bool)> write);
WindowStateProbe* trackWindowUnoccluded(QWidget* view, std::function<bool()> read, std::function<void(bool)> write);

} // namespace muvelo
