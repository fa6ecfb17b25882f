#include "extension/connector/ProxyConnector.h"

#include "shared/logging/PubLog.h"
#include "shared/network/OutboundInterfaceError.h"

#include <algorithm>
#include <cerrno>

namespace muvelo {

namespace net = platform::net;

ProxyConnectorError::ProxyConnectorError(Case errorCase, std::string description, std::string text)
    : Error(std::move(description)), case_(errorCase), text_(std::move(text)) {}

ProxyConnectorError::ProxyConnectorError(Case errorCase)
    : ProxyConnectorError(errorCase,
                          errorCase == Case::connectionCancelled ? "Proxy connection was cancelled"
                          : errorCase == Case::timeout           ? "Proxy connection timeout"
                          : errorCase == Case::invalidProxyType  ? "Invalid proxy type"
                                                                 : "The connection failed: ",
                          {}) {}

ProxyConnectorError ProxyConnectorError::connectionFailed(std::string text) {
    return ProxyConnectorError(Case::connectionFailed, "The connection failed: " + text, text);
}

ProxyConnectorError ProxyConnectorError::kindUnavailable(ProxyType type) {
    std::string name(displayName(type));
    return ProxyConnectorError(Case::kindUnavailable, "This build cannot open " + name + " proxies", name);
}

ProxyConnector::LayerRecordTable& ProxyConnector::layerRecords() {
    static LayerRecordTable* table = new LayerRecordTable();
    return *table;
}

ProxyConnector::FailureNotes& ProxyConnector::failureNotes() {
    static FailureNotes* notes = new FailureNotes();
    return *notes;
}

ProxyConnector::FailureNotes::Note ProxyConnector::FailureNotes::note(
    const std::string& key, const std::function<ProxyLayerRecord::FailureHandler()>& make) {
    std::lock_guard guard(lock_);
    auto& slot = notes_[key];
    if (Note held = slot.lock()) return held;
    Note made = std::make_shared<const ProxyLayerRecord::FailureHandler>(make());
    slot = made;
    if (notes_.size() >= sweepAt_) {
        std::erase_if(notes_, [](const auto& entry) { return entry.second.expired(); });
        sweepAt_ = std::max<std::size_t>(64, 2 * notes_.size());
    }
    return made;
}

void ProxyConnector::LayerRecordTable::dropGone() {
    for (auto it = table_.begin(); it != table_.end();) {
        if (it->second.connection.expired()) it = table_.erase(it);
        else ++it;
    }
}

void ProxyConnector::LayerRecordTable::setRecord(std::shared_ptr<ProxyLayerRecord> record,
                                                 const std::shared_ptr<net::Connection>& connection) {
    std::lock_guard guard(lock_);
    dropGone();
    table_[connection.get()] = Entry{connection, std::move(record)};
}

std::shared_ptr<ProxyLayerRecord> ProxyConnector::LayerRecordTable::record(
    const std::shared_ptr<net::Connection>& connection) {
    std::lock_guard guard(lock_);
    auto it = table_.find(connection.get());
    if (it == table_.end()) return nullptr;
    // Another object at the same address once the first has gone is not that connection.
    if (it->second.connection.lock() != connection) return nullptr;
    return it->second.record;
}

std::shared_ptr<ProxyLayerRecord> ProxyConnector::LayerRecordTable::takeRecord(
    const std::shared_ptr<net::Connection>& connection) {
    std::lock_guard guard(lock_);
    auto it = table_.find(connection.get());
    if (it == table_.end() || it->second.connection.lock() != connection) return nullptr;
    std::shared_ptr<ProxyLayerRecord> taken = std::move(it->second.record);
    table_.erase(it);
    return taken;
}

std::optional<ProxyConnector::Settlement> ProxyConnector::settleState(const net::ConnectionState& state,
                                                                      const std::optional<std::string>& interfaceName,
                                                                      bool interfaceWasOnPath) {
    using K = net::ConnectionState::Kind;
    switch (state.kind) {
    case K::ready: return Settlement::ready();
    case K::failed:
        return Settlement::failure(std::make_exception_ptr(ProxyConnectorError::connectionFailed(
            state.error ? state.error->readableText() : std::string("the connection failed"))));
    case K::cancelled:
        return Settlement::failure(std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::connectionCancelled)));
    case K::waiting: {
        const net::NWError e = state.error.value_or(net::NWError::posix(ETIMEDOUT));
        if (interfaceName && !interfaceWasOnPath && e.isInterfaceGone())
            return Settlement::failure(std::make_exception_ptr(OutboundInterfaceError::unavailable(*interfaceName)));
        if (e.isPOSIX(ECONNRESET) || e.isPOSIX(ECONNREFUSED) || e.isPOSIX(EHOSTDOWN) || e.isPOSIX(EHOSTUNREACH) ||
            e.domain == net::NWError::Domain::tls)
            return Settlement::failure(std::make_exception_ptr(ProxyConnectorError::connectionFailed(e.readableText())));
        PubLog::proxy().warning("Connection waiting: " + e.readableText());
        return Settlement::stillWaiting(e);
    }
    default: return std::nullopt;
    }
}

std::exception_ptr ProxyConnector::cancellationFailure() {
    return std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::connectionCancelled));
}

std::exception_ptr ProxyConnector::deadlineFailure(const std::optional<net::NWError>& lastWaiting,
                                                   const std::optional<std::string>& interfaceName) {
    if (interfaceName && lastWaiting && lastWaiting->isInterfaceGone())
        return std::make_exception_ptr(OutboundInterfaceError::unavailable(*interfaceName));
    if (lastWaiting) return std::make_exception_ptr(ProxyConnectorError::connectionFailed(lastWaiting->readableText()));
    return std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout));
}

} // namespace muvelo
