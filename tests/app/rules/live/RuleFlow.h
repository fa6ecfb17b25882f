#pragma once

// What the live rule cases share: a rule typed into the rule editor's own widgets and saved, over a
// program copy that has no components or over the app's own scan.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/OutboundDirectory.h"
#include "app/rules/RuleFormModel.h"
#include "app/rules/RuleFormView.h"
#include "app/shell/MainActor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace muvelo::ruleflowtest {

// Saves the rules and pushes nothing: the routing is handed to MuveloCore as it starts.
struct RuleFlowEditing final : EditingEnvironment {
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
};

// A program copy has no components.
struct NoRuleComponents final : RuleComponentScanning {
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string) override {
        co_return std::vector<ComponentScanner::ScannedComponent>{};
    }
};

// The app's own scan of an install folder, handing the form every component as the app does.
struct ScannedRuleComponents final : RuleComponentScanning {
    explicit ScannedRuleComponents(const ComponentScanner& scanner) : scanner(scanner) {}
    const ComponentScanner& scanner;
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string path) override {
        ComponentScanner::ScanResult result = co_await scanner.scan(std::move(path));
        co_return result.allComponents();
    }
};

// One rule typed into the add editor: the program's path submitted, its action and (for a proxy) the
// proxy named `proxy` chosen in the picker, then saved.
// `onResolved`, when given, looks at the editor once the path is resolved and any scan has ended.
inline void makeRule(RuleFormEnvironment environment, const std::vector<OutboundDirectory::Entry>& outbounds,
                     const std::string& program, ProxyMode action, const QString& proxy,
                     const std::function<void(RuleFormView&)>& onResolved = {}) {
    RuleFormView editor(std::make_unique<RuleFormModel>(environment, std::nullopt, outbounds));
    editor.show();
    QTest::keyClicks(editor.pathField(), QString::fromStdString(program));
    QTest::keyClick(editor.pathField(), Qt::Key_Return);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return editor.model().pathStatus() == RuleFormModel::PathStatus::resolved && !editor.model().isScanning(); },
        std::chrono::seconds(30)))
        << editor.pathStatusLabel()->text().toStdString();
    if (onResolved) onResolved(editor);
    editor.actionButton(action)->click();
    if (action == ProxyMode::proxy) {
        QComboBox* picker = editor.proxyPicker();
        const int index = picker->findText(proxy);
        ASSERT_GE(index, 0);
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }
    ASSERT_TRUE(editor.saveButton()->isEnabled()) << editor.conflictLabel()->text().toStdString();
    editor.saveButton()->click();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return editor.result() == QDialog::Accepted; },
                                                        std::chrono::seconds(30)));
}

} // namespace muvelo::ruleflowtest
