#pragma once

// The app-wide service that knows and switches the active configuration and pushes it to the extension.
// Least version: the configuration model's issue builds it over the configuration store; until then
// there is no configuration to know, switch or push, and each call is noted.

#include "platform/runtime/Awaitable.h"

#include <QObject>

namespace muvelo {

class ConfigurationSwitchService : public QObject {
    Q_OBJECT
public:
    static ConfigurationSwitchService& shared();

    void refresh();
    asio::awaitable<void> pushActiveConfiguration();
    asio::awaitable<bool> switchTo(std::string configurationID);

signals:
    void activeConfigurationChanged();
};

} // namespace muvelo
