/*
 * Decides what a save must ask about an SSH server's host key. SaveHostKeyCheck::run() filters out
 * drafts that need no check, fetches the key and passes the result with the pins to
 * SSHHostKeyCheck::from(), which turns it into one of four answers.
 */
#include "app/proxies/SSHHostKeyCheck.h"

#include "app/proxies/ProxyDraftStorage.h"
#include "shared/transport/ProxyTransportEndpoint.h"

namespace muvelo {

SSHHostKeyCheck SSHHostKeyCheck::from(const std::variant<SSHPublicKey, std::exception_ptr>& result,
                                      const std::vector<SSHHostKeyPin>& pins) {
    // With pins, a returned key passes without being compared here: a mismatch arrives as an error
    // and is recognised below.
    if (const auto* key = std::get_if<SSHPublicKey>(&result)) {
        if (pins.empty()) return {Confirm{*key}};
        return {Passed{}};
    }
    const std::exception_ptr& error = std::get<std::exception_ptr>(result);
    if (auto mismatch = SSHHostKeyMismatch::from(error)) return {Mismatch{std::move(*mismatch)}};
    // With pins the extension verifies the key itself when it connects.
    if (!pins.empty()) return {Passed{}};
    LatencyFailure failure = LatencyFailure::classify(error, "the proxy");
    failure.subject = LatencyFailure::Subject::proxy;
    failure.proxyType = ProxyType::ssh;
    return {Unavailable{std::move(failure)}};
}

EditedProxy editedProxy(const ProxyServerProfile& profile) { return EditedProxy{profile.id(), proxyDraft(profile)}; }

asio::awaitable<SSHHostKeyCheck> SaveHostKeyCheck::run(ProxyDraft draft, std::optional<EditedProxy> edited) {
    // A default SSHHostKeyCheck holds Passed, so each early return lets the save go on.
    if (draft.kind != ProxyDraft::Kind::proxy || draft.frontProxyID) co_return SSHHostKeyCheck{};
    std::optional<ProxyTransportEndpoint> endpoint;
    std::optional<ProxyTransportEndpoint> previous;
    // A draft that yields no endpoint is not this check's concern and passes.
    try {
        endpoint = draft.transportEndpoint();
        if (edited) previous = edited->draft.transportEndpoint();
    } catch (...) {
        co_return SSHHostKeyCheck{};
    }
    if (!needsSSHHostKeyCheck(previous, *endpoint)) co_return SSHHostKeyCheck{};
    const std::vector<SSHHostKeyPin> pins = SSHHostKeyPin::parseList(endpoint->ssh->hostKeys);
    // Replaced on both paths below, by the key or by the error caught.
    std::variant<SSHPublicKey, std::exception_ptr> result = std::exception_ptr{};
    try {
        result = co_await fetcher_.fetchSSHHostKey(*endpoint, sshHostKeyFetchTimeout);
    } catch (...) {
        result = std::current_exception();
    }
    co_return SSHHostKeyCheck::from(result, pins);
}

} // namespace muvelo
