#include "shared/transport/TrojanRequest.h"

#include "platform/crypto/Digest.h"
#include "platform/net/Connection.h"
#include "shared/logging/PubLog.h"
#include "shared/options/OptionText.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/ProxyAddressCodec.h"

namespace muvelo {

namespace net = platform::net;

std::string TrojanRequest::passwordHash(std::string_view password) {
    const Bytes digest = platform::crypto::SHA224::hash(
        platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    return optiontext::hexLower(digest);
}

Bytes TrojanRequest::make(const std::optional<std::string>& password, Command command, std::string_view host,
                          uint16_t port) {
    if (!password || password->empty()) throw TrojanError::passwordMissing();
    std::optional<Bytes> address = encodeProxyAddress(host, ProxyAddressStyle::socks);
    if (!address) throw TrojanError::requestTooLong();
    const std::string hash = passwordHash(*password);
    Bytes request(hash.begin(), hash.end());
    request.reserve(hash.size() + 2 + 1 + address->size() + 4);
    request.push_back('\r');
    request.push_back('\n');
    request.push_back(static_cast<uint8_t>(command));
    request.insert(request.end(), address->begin(), address->end());
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port));
    request.push_back('\r');
    request.push_back('\n');
    return request;
}

asio::awaitable<void> TrojanRequest::send(Bytes bytes, std::shared_ptr<net::Connection> connection, double timeout) {
    std::function<std::exception_ptr()> onTimeout = [] { return std::make_exception_ptr(TrojanError::timeout()); };
    // The caller cancels the connection after a timeout; the send is left to it.
    std::function<void()> onAbandon = [] {};
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    std::function<void(QUICAwait::Settle<void>)> body = [connection, shared](QUICAwait::Settle<void> settle) {
        connection->send(std::move(*shared), net::ContentContext::defaultMessage, true,
                         [settle](std::optional<net::NWError> error) {
                             if (error) settle.throwing(std::make_exception_ptr(TrojanError::linkFailed(error->readableText())));
                             else settle.returning();
                         });
    };
    co_await QUICAwait::first<void>(platform::runtime::Seconds(timeout), std::move(onTimeout), std::move(onAbandon),
                                    std::move(body));
}

asio::awaitable<void> sendTrojanRequest(const TrojanClient& client, double timeout) {
    const PubLog& log = PubLog::proxy();
    log.infoSendingTrojanRequest(client.targetHost, client.targetPort);
    Bytes request = TrojanRequest::make(client.password, TrojanRequest::Command::connect, client.targetHost,
                                        client.targetPort);
    auto sending = TrojanRequest::send(std::move(request), client.connection, timeout);
    co_await std::move(sending);
    log.infoTrojanRequestSent();
}

} // namespace muvelo
