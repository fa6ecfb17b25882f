#pragma once

// The sheet that brings the rule groups of a rule file into one configuration (520 by 480 points).
// The input screen takes pasted text or a chosen file (the chooser opens as the sheet appears); Parse
// leads to the preview of the groups to import and those already there, with the outbound that the
// rules in Proxy mode are bound to. A good import is recorded, pushed and closes the sheet; a failed
// one keeps the preview and says why in "Import Failed".

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/share/RuleShareService.h"
#endif

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace muvelo {

class RuleImportSheet : public QDialog {
    Q_OBJECT
public:
    RuleImportSheet(std::vector<OutboundDirectory::Entry> proxies, std::vector<AppRule> existingRules, UUID configurationID,
                    std::optional<UUID> configurationDefaultProxyID, const RuleShareService& share,
                    platform::store::ModelContainer& container, RuleFileDialogs& dialogs, EditingEnvironment& environment,
                    QWidget* parent = nullptr);

    // Chooses the outbound (the default proxy when offered, else the first entry) and opens the chooser.
    void prepare();
    void setJsonText(const QString& text);
    QString jsonText() const;
    bool canParse() const;
    void parse();
    // Reads the file and parses it; a file that cannot be read or is not UTF-8 changes nothing.
    void loadFile(const std::string& path);
    void goBack();
    // True when the rules were created and the sheet closed.
    bool performImport();

    const std::optional<RuleSharePayload>& parsed() const noexcept { return parsed_; }
    const std::optional<QString>& parseError() const noexcept { return parseError_; }
    std::vector<SharedRuleGroup> toImport() const;
    std::vector<SharedRuleGroup> existing() const;
    bool needsProxy() const;
    std::optional<UUID> selectedProxyID() const noexcept { return selectedProxyID_; }
    void setSelectedProxyID(std::optional<UUID> id);
    bool canImport() const;
    bool showsPreview() const;

    QPlainTextEdit& editor() noexcept { return *editor_; }
    QLabel& errorLabel() noexcept { return *error_; }
    QPushButton& parseButton() noexcept { return *parse_; }
    QListWidget& preview() noexcept { return *preview_; }
    QComboBox& proxyPicker() noexcept { return *proxy_; }
    QLabel& noProxiesLabel() noexcept { return *noProxies_; }
    QLabel& allExistLabel() noexcept { return *allExist_; }
    QPushButton& importButton() noexcept { return *import_; }
    QMessageBox* errorAlert() const { return alert_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void openFile();

    std::vector<OutboundDirectory::Entry> proxies_;
    std::vector<std::shared_ptr<platform::store::ModelObject>> existingRules_;
    UUID configurationID_;
    std::optional<UUID> defaultProxyID_;
    const RuleShareService& share_;
    platform::store::ModelContainer& container_;
    RuleFileDialogs& dialogs_;
    EditingEnvironment& environment_;
    std::optional<RuleSharePayload> parsed_;
    std::optional<QString> parseError_;
    std::optional<UUID> selectedProxyID_;
    bool prepared_ = false;
    QStackedWidget* screens_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* parse_ = nullptr;
    QListWidget* preview_ = nullptr;
    QWidget* proxyRow_ = nullptr;
    QComboBox* proxy_ = nullptr;
    QLabel* noProxies_ = nullptr;
    QLabel* allExist_ = nullptr;
    QPushButton* import_ = nullptr;
    QPointer<QMessageBox> alert_;
};

} // namespace muvelo
