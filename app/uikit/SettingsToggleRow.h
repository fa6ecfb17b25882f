#pragma once

// The settings page's on/off row: its title, optionally a help glyph after it, and a switch at the
// trailing edge whose accessible name is the title.

#include <QAbstractButton>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace muvelo {

class HelpGlyph;

// A switch: a rounded track with a knob, on to the right.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SettingsToggleRow : public QWidget {
    Q_OBJECT
public:
    SettingsToggleRow(std::string title, std::optional<std::string> help, bool isOn, QWidget* parent = nullptr);

    bool isOn() const;
    // The bound value changed elsewhere: the switch moves, and nothing is reported back.
    void setOn(bool on);
    ToggleSwitch& toggle() noexcept { return *switch_; }
    HelpGlyph* helpGlyph() const noexcept { return help_; }

signals:
    void toggled(bool on);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::string title_;
    QLabel* label_;
    HelpGlyph* help_ = nullptr;
    ToggleSwitch* switch_;
};

} // namespace muvelo
