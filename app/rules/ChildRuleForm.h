#pragma once

// The sheet that edits one child rule: which component it is for, whether it is on, and whether its
// traffic goes through an outbound, direct or is blocked. 400 by 380 points. Ctrl+Escape cancels,
// Ctrl+Return saves; a failed save keeps the sheet open with the error, the rule as it was.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/entities/OutboundDirectory.h"
#include "app/rules/ChildRuleEditingService.h"
#endif

#include <QDialog>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;

namespace muvelo {

class ChildRuleForm : public QDialog {
    Q_OBJECT
public:
    ChildRuleForm(AppRule rule, std::vector<OutboundDirectory::Entry> proxies, ChildRuleEditingService& service,
                  QWidget* parent = nullptr);

    bool isEnabledChoice() const noexcept { return isEnabled_; }
    ProxyMode mode() const noexcept { return mode_; }
    std::optional<UUID> selectedProxyID() const noexcept { return selectedProxyID_; }
    void setEnabledChoice(bool on);
    void setMode(ProxyMode mode);
    void setSelectedProxyID(std::optional<UUID> id);
    bool canSave() const { return mode_ != ProxyMode::proxy || selectedProxyID_.has_value(); }
    // Saves; closes the sheet on success, else shows the error and stays open. True when saved.
    bool save();
    QString errorText() const;
    QString typeText() const;
    bool showsNoProxies() const;

    QCheckBox& enabledToggle() noexcept { return *enabled_; }
    QComboBox& actionPicker() noexcept { return *action_; }
    QComboBox& proxyPicker() noexcept { return *proxy_; }
    QPushButton& saveButton() noexcept { return *save_; }
    QPushButton& cancelButton() noexcept { return *cancel_; }

protected:
    bool event(QEvent* event) override;

private:
    QFormLayout* buildInfo();
    QFormLayout* buildSettings();
    void render();

    AppRule rule_;
    std::vector<OutboundDirectory::Entry> proxies_;
    ChildRuleEditingService& service_;
    bool isEnabled_ = true;
    ProxyMode mode_ = ProxyMode::direct;
    std::optional<UUID> selectedProxyID_;
    QCheckBox* enabled_ = nullptr;
    QComboBox* action_ = nullptr;
    QLabel* proxyLabel_ = nullptr;
    QComboBox* proxy_ = nullptr;
    QLabel* noProxies_ = nullptr;
    QLabel* type_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace muvelo
