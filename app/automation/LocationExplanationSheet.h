#pragma once

// The sheet that explains, before the system asks, why the Wi-Fi name needs the location permission:
// what is read, what for, what is kept (nothing), and what comes next. "Not Now" closes it;
// "Continue" closes it and asks a moment later, once the sheet is gone.

#include <QDialog>

#include <functional>

namespace muvelo {

class LocationExplanationSheet : public QDialog {
    Q_OBJECT
public:
    // `request` asks for the permission; called 0.3 s after "Continue".
    explicit LocationExplanationSheet(std::function<void()> request, QWidget* parent = nullptr);

private:
    std::function<void()> request_;
};

} // namespace muvelo
