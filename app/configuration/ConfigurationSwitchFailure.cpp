/*
 * Wraps a configuration switch so that a failure ends in a warning box. The spawned task looks the
 * name up in the store, awaits the service's switch, and on a false answer builds the texts from
 * what the service still holds about that attempt: its failure reason and its unapplied
 * configuration.
 */
#include "app/configuration/ConfigurationSwitchFailure.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppConfiguration.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/uikit/Alert.h"
#include "platform/runtime/Task.h"

#include <QApplication>
#include <QPointer>

namespace muvelo {

namespace {

QString failureText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The name the alert gives; none when the store does not hold the configuration.
std::optional<QString> configurationName(const ConfigurationSwitchService& service, const UUID& id) {
    // A service without a container and a failed read both end as no name, so the caller has one
    // absence to handle; just the failed read is logged.
    if (!service.modelContainer()) return std::nullopt;
    try {
        for (const AppConfiguration& configuration : AppConfiguration::fetchAll(service.modelContainer()->mainContext())) {
            if (configuration.id() == id) return QString::fromStdString(configuration.name());
        }
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read the configuration to switch to: ") + error.what());
    }
    return std::nullopt;
}

} // namespace

std::optional<ConfigurationSwitchFailure> switchFailure(const ConfigurationSwitchService& service, const UUID& id,
                                                        const QString& name) {
    if (service.lastFailureReason().empty()) return std::nullopt;
    const QString because = QString::fromStdString(service.lastFailureReason());
    // Tells the two failures apart. When the push fails, the service has marked `id` as unapplied
    // and the store keeps it active; when the save fails, the old flags were put back and nothing
    // changed.
    const bool madeActive = service.unappliedConfigurationID() == id;
    // Both values go through one `arg` call, which fills the markers in a single pass: a
    // configuration named "Lab %2" keeps its name as typed.
    return ConfigurationSwitchFailure{
        failureText("Configuration Switch Failed"),
        madeActive ? failureText("\u201c%1\u201d is now the active configuration, but MuveloCore still runs the previous one: "
                                 "%2. Make sure MuveloCore is running, then choose Activate to send it again.")
                         .arg(name, because)
                   : failureText("Muvelo could not switch to \u201c%1\u201d: %2. The active configuration is unchanged.")
                         .arg(name, because)};
}

void switchTellingFailure(ConfigurationSwitchService& service, UUID id, MainActor actor) {
    QPointer<ConfigurationSwitchService> self(&service);
    platform::runtime::Task<void>::spawn(actor.executor(), [self, id]() -> asio::awaitable<void> {
        // Named before the switch: a failed one may leave nothing to read the name from.
        if (!self) co_return;
        const std::optional<QString> name = configurationName(*self, id);
        const bool switched = co_await self->switchTo(id);
        // The service may have been destroyed during the await, so the pointer is checked again
        // before its state is read.
        if (switched || !self) co_return;
        const std::optional<ConfigurationSwitchFailure> failure = switchFailure(*self, id, name.value_or(QString()));
        if (!failure || !name) co_return;
        AppAlert* box = makeAlert({QMessageBox::Warning, failure->title, failure->message, {{failureText("OK")}}},
                                  QApplication::activeWindow());
        // `open()` returns at once and the task ends with the box still on screen, so the box has
        // to delete itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

} // namespace muvelo
