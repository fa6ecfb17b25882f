#pragma once

// What the user is told when a switch of the active configuration fails: once on the configurations
// page, and by the surfaces that switch without a page of their own to say it (the dashboard's change
// menu, the menu bar). Main actor only.

#include "app/shell/MainActor.h"
#include "platform/foundation/UUID.h"

#include <QString>

#include <optional>

class QWidget;

namespace muvelo {

class ConfigurationSwitchService;

struct ConfigurationSwitchFailure {
    QString title;
    QString message;
};

// The alert's texts for a switch to `id` (named `name`) that `service` has just answered false for. Read
// it before anything else runs on the main actor: the next switch replaces the service's state. None
// when the failure left no reason (the configuration is gone): nothing the user can act on.
std::optional<ConfigurationSwitchFailure> switchFailure(const ConfigurationSwitchService& service, const UUID& id,
                                                        const QString& name);

// Switches to `id` in a task of its own; a failure with a reason opens its alert over the window the
// user is in (on its own when none is: a switch from the menu bar).
void switchTellingFailure(ConfigurationSwitchService& service, UUID id, MainActor actor);

} // namespace muvelo
