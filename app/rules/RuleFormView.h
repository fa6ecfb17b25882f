#pragma once

// The rule editor sheet: add a rule for a program (in one or several configurations, with child rules
// for the programs inside an app), or edit one. 520 points wide; the scroll area follows its content up
// to 604 points (add) or 544 (edit). It renders its model and forwards input; the model stores.

#include "app/rules/RuleFormModel.h"
#include "app/rules/RuleFormParts.h"

#include <QDialog>
#include <QFrame>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class LinesEditor;
class RuleAdvancedOptions;

class RuleFormView : public QDialog {
    Q_OBJECT
public:
    static constexpr int maximumChildListHeight = 200;

    RuleFormView(std::unique_ptr<RuleFormModel> model, QWidget* parent = nullptr);
    ~RuleFormView() override;

    RuleFormModel& model() { return *model_; }
    QLabel* titleLabel() const { return title_; }
    RuleDropZone* dropZone() const { return dropZone_; }
    QFrame* targetCard() const { return card_; }
    QLabel* cardName() const { return cardName_; }
    QLabel* cardIdentifier() const { return cardIdentifier_; }
    QLabel* cardBadge() const { return cardBadge_; }
    QToolButton* clearButton() const { return clear_; }
    QLineEdit* aliasField() const { return alias_; }
    QFrame* versionBanner() const { return banner_; }
    QPushButton* bannerButton() const { return bannerButton_; }
    // Why a rule for the chosen desktop entry never applies, and the file to choose instead.
    QFrame* entryBanner() const { return entryBanner_; }
    QLabel* entryBannerText() const { return entryText_; }
    QPushButton* entryBannerButton() const { return entryButton_; }
    QLineEdit* pathField() const { return path_; }
    QLabel* pathStatusLabel() const { return pathStatus_; }
    QToolButton* selectFileButton() const { return selectFile_; }
    QLabel* pathHint() const { return hint_; }
    QPushButton* actionButton(ProxyMode mode) const;
    QLabel* directNote() const { return directNote_; }
    QComboBox* proxyPicker() const { return proxyPicker_; }
    QLabel* noProxiesLabel() const { return noProxies_; }
    QCheckBox* spawnedSwitch() const { return spawned_; }
    QCheckBox* killSwitchToggle() const { return killSwitch_; }
    // The row under the switch while the filter that enforces it is missing or off, and the kill
    // switch's warning it holds (none while there is nothing to say).
    QWidget* killSwitchWarning() const { return killSwitchWarning_; }
    QWidget* killSwitchShortfallWarning() const { return shortfallWarning_; }
    // The help mark by the switch: what a kill switch does.
    QToolButton* killSwitchHelp() const { return killSwitchHelp_; }
    QFrame* advancedBox() const;
    QToolButton* advancedHeader() const;
    LinesEditor* hostsField() const;
    LinesEditor* portsField() const;
    QFrame* configurationCard() const { return configurationCard_; }
    std::vector<QCheckBox*> configurationBoxes() const { return configurationBoxes_; }
    // The mark on the Advanced Options header that a filter is set.
    QLabel* advancedOptionsDot() const;
    // Each configuration's whole row, which a press anywhere on ticks or unticks.
    std::vector<QWidget*> configurationRows() const { return configurationRows_; }
    QFrame* childComponentsBox() const { return children_; }
    QLabel* childComponentsHeader() const { return childrenHeader_; }
    // The header's indicator of a running scan, and the box the rows scroll in (at most 200 high).
    QWidget* childComponentsProgress() const { return childrenProgress_; }
    QScrollArea* childComponentsList() const { return childrenScroll_; }
    QLabel* conflictLabel() const { return conflict_; }
    QLabel* scanningLabel() const { return scanning_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }
    QMessageBox* errorAlert() const { return alert_; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void buildTarget(QVBoxLayout& stack);
    void buildPath(QVBoxLayout& stack);
    void buildActionCard(QVBoxLayout& stack);
    void buildKillSwitchRows(QFrame* card, QVBoxLayout& rows);
    void showKillSwitchShortfall(std::optional<RuleKillSwitchShortfall> shortfall);
    void buildConfigurationsAndChildren(QVBoxLayout& stack);
    // Rows made once the configurations are read.
    void buildConfigurations();
    // A label's font in the semibold weight of the sheet's names.
    static QFont headline(const QLabel& label);
    void render();
    void renderTarget();
    void renderPath();
    void renderEntryBanner();
    void renderAction();
    void renderConfigurations();
    void renderChildren();
    void renderFooter();
    void fitHeight();
    void showError();
    void chooseFile();
    void reveal(const std::string& path);

    std::unique_ptr<RuleFormModel> model_;
    QLabel* title_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    RuleDropZone* dropZone_ = nullptr;
    QFrame* card_ = nullptr;
    QLabel* cardIcon_ = nullptr;
    QLabel* cardName_ = nullptr;
    QLabel* cardIdentifier_ = nullptr;
    QLabel* cardBadge_ = nullptr;
    QToolButton* clear_ = nullptr;
    QLabel* aliasLabel_ = nullptr;
    QLineEdit* alias_ = nullptr;
    QFrame* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QWidget* bannerSuggestion_ = nullptr;
    QLabel* bannerUseInstead_ = nullptr;
    QLabel* bannerPath_ = nullptr;
    QPushButton* bannerButton_ = nullptr;
    QFrame* entryBanner_ = nullptr;
    QLabel* entryText_ = nullptr;
    QWidget* entryInstead_ = nullptr;
    QLabel* entryPath_ = nullptr;
    QPushButton* entryButton_ = nullptr;
    QLabel* pathLabel_ = nullptr;
    QLineEdit* path_ = nullptr;
    QLabel* storedPath_ = nullptr;
    QToolButton* reveal_ = nullptr;
    QToolButton* selectFile_ = nullptr;
    QLabel* pathStatus_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* actionLabel_ = nullptr;
    QButtonGroup* actions_ = nullptr;
    QLabel* directNote_ = nullptr;
    QWidget* proxyRow_ = nullptr;
    QLabel* proxyLabel_ = nullptr;
    QComboBox* proxyPicker_ = nullptr;
    QLabel* noProxies_ = nullptr;
    QWidget* spawnedRow_ = nullptr;
    QCheckBox* spawned_ = nullptr;
    QLabel* killSwitchLabel_ = nullptr;
    QCheckBox* killSwitch_ = nullptr;
    QToolButton* killSwitchHelp_ = nullptr;
    QWidget* killSwitchWarning_ = nullptr;
    QWidget* shortfallWarning_ = nullptr;
    std::optional<RuleKillSwitchShortfall> shownShortfall_;
    std::unique_ptr<RuleAdvancedOptions> advancedOptions_;
    QFrame* configurationCard_ = nullptr;
    QLabel* configurationHeader_ = nullptr;
    std::vector<QCheckBox*> configurationBoxes_;
    std::vector<QWidget*> configurationRows_;
    std::vector<QLabel*> activeTags_;
    QFrame* children_ = nullptr;
    QLabel* childrenHeader_ = nullptr;
    QWidget* childrenProgress_ = nullptr;
    QScrollArea* childrenScroll_ = nullptr;
    QVBoxLayout* childrenList_ = nullptr;
    QLabel* conflict_ = nullptr;
    QLabel* scanning_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QMessageBox* alert_ = nullptr;
    bool rendering_ = false;
};

} // namespace muvelo
