#pragma once

// What every path of the proxy connector shares: its errors, the settle step of a plain connection's
// readiness wait, and the process-wide table through which the relay finds a connection's layer record.

#include "platform/foundation/Error.h"
#include "platform/net/Connection.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "shared/transport/ProxyLayerRecord.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class ProxyConnectorError : public Error {
public:
    enum class Case { connectionFailed, connectionCancelled, timeout, invalidProxyType };
    static ProxyConnectorError connectionFailed(std::string text);
    explicit ProxyConnectorError(Case errorCase);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }

private:
    ProxyConnectorError(Case errorCase, std::string description, std::string text);
    Case case_;
    std::string text_;
};

class ProxyConnector {
public:
    ProxyConnector() = delete;

    // Entries live as long as their connection object; nothing removes them explicitly.
    class LayerRecordTable {
    public:
        void setRecord(std::shared_ptr<ProxyLayerRecord> record, const std::shared_ptr<platform::net::Connection>& for_);
        std::shared_ptr<ProxyLayerRecord> record(const std::shared_ptr<platform::net::Connection>& for_);

    private:
        struct Entry {
            std::weak_ptr<platform::net::Connection> connection;
            std::shared_ptr<ProxyLayerRecord> record;
        };
        void dropGone();
        std::mutex lock_;
        std::map<const void*, Entry> table_;
    };

    static LayerRecordTable& layerRecords();

    using Settlement = ConnectionReadiness::Settlement<platform::net::NWError>;
    // The settle step of every readiness wait of a plain connection.
    static std::optional<Settlement> settleState(const platform::net::ConnectionState& state,
                                                 const std::optional<std::string>& interfaceName,
                                                 bool interfaceWasOnPath);
    static std::exception_ptr cancellationFailure();
    // The deadline of the same wait, given the last waiting error.
    static std::exception_ptr deadlineFailure(const std::optional<platform::net::NWError>& lastWaiting,
                                              const std::optional<std::string>& interfaceName);
};

} // namespace muvelo
