#include "app/proxies/ProxyFormChecks.h"

#include "app/proxies/LatencyFailureMessage.h"
#include "app/shell/AppLanguage.h"

namespace muvelo {

namespace {

std::optional<EditedProxy> editedRecord(const std::optional<ProxyServerProfile>& edited) {
    if (!edited) return std::nullopt;
    return editedProxy(*edited);
}

} // namespace

asio::awaitable<std::optional<TLSPreflightFailure>> ProxyFormChecks::tlsPreflight(ProxyDraft draft,
                                                                                  std::optional<ProxyServerProfile> edited) {
    std::optional<EditedProxy> record = editedRecord(edited);
    std::optional<TLSPreflightFailure> failure = co_await preflight_.run(std::move(draft), std::move(record));
    co_return failure;
}

asio::awaitable<ProxyFormHostKeyCheck> ProxyFormChecks::hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile> edited) {
    std::optional<EditedProxy> record = editedRecord(edited);
    SSHHostKeyCheck check = co_await hostKeys_.run(std::move(draft), std::move(record));
    co_return formCheck(check);
}

ProxyFormHostKeyCheck ProxyFormChecks::formCheck(const SSHHostKeyCheck& check) {
    ProxyFormHostKeyCheck made;
    if (const auto* confirm = std::get_if<SSHHostKeyCheck::Confirm>(&check.value)) {
        made.kind = ProxyFormHostKeyCheck::Case::confirm;
        made.key = confirm->key;
    } else if (const auto* refused = std::get_if<SSHHostKeyCheck::Mismatch>(&check.value)) {
        made.kind = ProxyFormHostKeyCheck::Case::mismatch;
        made.keyType = refused->mismatch.type;
        made.fingerprint = refused->mismatch.fingerprint;
    } else if (const auto* unavailable = std::get_if<SSHHostKeyCheck::Unavailable>(&check.value)) {
        made.kind = ProxyFormHostKeyCheck::Case::fetchFailed;
        // The latency test's own words for the failure, in the interface language: the transport's
        // text is neither translated nor telling.
        LatencyFailure failure = unavailable->failure;
        if (!failure.proxyType) failure.proxyType = ProxyType::ssh;
        made.explanation = latencyFailureMessage(failure, AppLanguage::currentChoice());
    }
    return made;
}

} // namespace muvelo
