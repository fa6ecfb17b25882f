#pragma once

// The general tab's two sections over the extension-wide proxy settings. Each renders its own model
// (a copy of the stored settings, reloaded when shown and after every save of them) and forwards each
// change to it. Main thread only.

#ifndef Q_MOC_RUN
#include "app/settings/SettingsEditingService.h"
#include "app/settings/SettingsViewModel.h"
#include "app/shell/MainActor.h"
#endif

#include <QGroupBox>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace muvelo {

class FormTextField;
class HelpGlyph;
class OutboundDirectorySource;
class SettingsToggleRow;

// The always-real-IP domain list: checked as typed with the compiler MuveloCore uses, saved on Return
// (Alt+Return inserts a line break), on the save button or when the field loses the focus.
class AlwaysRealIPSettingsSection : public QGroupBox {
    Q_OBJECT
public:
    AlwaysRealIPSettingsSection(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults,
                                MainActor actor = MainActor::current(), QWidget* parent = nullptr);

    QString text() const;
    const std::optional<std::string>& validationError() const noexcept { return model_.alwaysRealIPError(); }
    // The typed text trimmed of blanks and line breaks; none when nothing is left.
    std::optional<std::string> normalizedText() const;
    bool hasUnsavedChange() const;
    bool isEditing() const;
    const SettingsViewModel& model() const noexcept { return model_; }

    // The events.
    void reload();
    void commit();

    FormTextField& field() noexcept { return *field_; }
    QPlainTextEdit& editor();
    QPushButton* saveButton() const noexcept { return save_; }
    QLabel* errorLabel() const noexcept { return error_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void validate();
    void refreshSaveButton();
    void retranslate();

    SettingsViewModel model_;
    QLabel* title_ = nullptr;
    HelpGlyph* help_ = nullptr;
    FormTextField* field_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* error_ = nullptr;
};

// "Close Connections When Switching a Group": shown only while a policy group exists.
class GroupSwitchSettingsSection : public QGroupBox {
    Q_OBJECT
public:
    GroupSwitchSettingsSection(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults,
                               OutboundDirectorySource& outbounds, MainActor actor = MainActor::current(),
                               QWidget* parent = nullptr);

    void reloadSettings();
    void setInterrupts(bool on);
    const SettingsViewModel& model() const noexcept { return model_; }
    SettingsToggleRow& row() noexcept { return *row_; }
    // Whether the directory holds a group (the section shows only then).
    bool hasGroups() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void followDirectory();

    OutboundDirectorySource& outbounds_;
    SettingsViewModel model_;
    SettingsToggleRow* row_ = nullptr;
};

} // namespace muvelo
