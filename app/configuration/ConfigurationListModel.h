#pragma once

// The configurations page's model: every configuration in its order with its top-level rule count,
// whether a switch runs, and the page's actions on them (activate, duplicate, delete, the sheet's
// model for adding or editing one). It follows the store's saves by itself; the page renders it and
// forwards the user's actions to it. Main actor only.

#ifndef Q_MOC_RUN
#include "app/configuration/ConfigurationFormModel.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class ConfigurationSwitchService;

class ConfigurationListModel : public QObject {
    Q_OBJECT
public:
    struct Row {
        AppConfiguration configuration;
        // The configuration's top-level rules.
        std::int64_t ruleCount = 0;
    };

    // The outbound directory, the switch service and the editing environment outlive the model.
    ConfigurationListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                           ConfigurationSwitchService& switches, EditingEnvironment& editing,
                           MainActor actor = MainActor::current(), QObject* parent = nullptr);

    const std::vector<Row>& rows() const noexcept { return rows_; }
    bool isEmpty() const noexcept { return rows_.empty(); }
    bool isSwitching() const;
    // Whether the extension runs the routing of the active `configuration`: false after a switch to it
    // whose push failed, until a push goes through.
    bool isApplied(const AppConfiguration& configuration) const;
    std::int64_t ruleCount(const AppConfiguration& configuration) const;
    // The deletion question's message for `configuration`; empty for one already gone.
    QString deleteMessage(const AppConfiguration& configuration) const;

    // The sheet's model: add mode without a configuration, edit mode with one. The outbounds it offers
    // are the directory's groups followed by its proxies.
    std::unique_ptr<ConfigurationFormModel> makeForm(std::optional<AppConfiguration> mode) const;

    // A switch that fails is told (failed), also one that made the configuration active but could not
    // send it to the extension.
    void activate(const AppConfiguration& configuration);
    // A failure is logged and told.
    void duplicate(const AppConfiguration& configuration);
    // A failure is logged and told; the last configuration is left alone silently.
    void deleteConfiguration(const AppConfiguration& configuration);

    // Reads the rows again from the store.
    void reload();

signals:
    void rowsChanged();
    void isSwitchingChanged();
    void appliedChanged();
    // An action of the page failed: the alert's title and its message with the reason.
    void failed(QString title, QString message);

private:
    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    ConfigurationSwitchService& switches_;
    EditingEnvironment& editing_;
    MainActor actor_;
    std::vector<Row> rows_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo
