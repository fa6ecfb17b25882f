#pragma once

// The sheet that creates a configuration or changes one's name, symbol and default rule: it keeps the
// values of a draft and hands it to the editing service (create when adding, update when editing). It
// edits neither Wi-Fi triggers nor proxy settings.

#ifndef Q_MOC_RUN
#include "app/configuration/ConfigurationFormModel.h"
#include "app/entities/AppConfiguration.h"
#endif

#include <QDialog>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace muvelo {

class ConfigurationFormView : public QDialog {
    Q_OBJECT
public:
    // Add mode without a configuration; edit mode with the one edited.
    using Mode = std::optional<AppConfiguration>;
    static const std::array<const char*, 24>& iconChoices();

    // The sheet keeps its model and renders it; every input goes to the model.
    explicit ConfigurationFormView(std::unique_ptr<ConfigurationFormModel> model, QWidget* parent = nullptr);

    ConfigurationFormModel& model() noexcept { return *model_; }
    ConfigurationDraft draft() const { return model_->draft(); }
    QLineEdit& nameField() noexcept { return *name_; }
    QPushButton& confirmButton() noexcept { return *confirm_; }
    QPushButton& cancelButton() noexcept { return *cancel_; }
    QToolButton& iconButton(std::size_t index) { return *icons_.at(index); }
    void setDefaultMode(ProxyMode mode);
    QComboBox& proxyPicker() noexcept { return *proxyPicker_; }
    bool showsProxyRow() const;
    bool showsNoProxies() const;
    QString hintText() const;
    // The message of the last failed save (its alert is shown unless quiet).
    const QString& errorMessage() const noexcept { return model_->errorMessage(); }
    void setQuietErrors(bool quiet) { quietErrors_ = quiet; }

    // Saves through the model; true when the sheet may close.
    bool save();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildNameCard(QVBoxLayout& sections);
    void buildIconCard(QVBoxLayout& sections);
    void buildDefaultBlock(QVBoxLayout& sections);
    QWidget* buildProxyRow(QWidget* card);
    void buildAutomationNote(QVBoxLayout& sections);
    void retranslate();
    void updateState();
    void fillPicker();

    std::unique_ptr<ConfigurationFormModel> model_;
    bool quietErrors_ = false;

    QLabel* title_;
    QLabel* nameLabel_;
    QLineEdit* name_;
    QLabel* iconLabel_;
    std::vector<QToolButton*> icons_;
    QLabel* defaultLabel_;
    std::array<QToolButton*, 3> modes_{};
    QButtonGroup* modeGroup_;
    QWidget* proxyRow_;
    QLabel* proxyLabel_;
    QComboBox* proxyPicker_;
    QLabel* noProxies_;
    QLabel* hint_;
    QLabel* automationTitle_;
    QLabel* automationText_;
    QPushButton* cancel_;
    QPushButton* confirm_;
};

} // namespace muvelo
