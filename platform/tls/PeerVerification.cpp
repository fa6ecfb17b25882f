#include "platform/tls/PeerVerification.h"

#include <memory>
#include <mutex>

#include "platform/tls/TLSStatus.h"
#include "platform/tls/Trust.h"
#include "platform/tls/detail/VerifyExecutor.h"

namespace muvelo::platform::tls {

namespace {

// Rejects when the hook drops the last copy of its completion unanswered; answers once.
class PeerVerdictOnce {
public:
    explicit PeerVerdictOnce(std::function<void(std::optional<int32_t>)> verdict) : verdict_(std::move(verdict)) {}
    PeerVerdictOnce(const PeerVerdictOnce&) = delete;
    PeerVerdictOnce& operator=(const PeerVerdictOnce&) = delete;
    ~PeerVerdictOnce() { answer(false); }

    void answer(bool accepted) {
        std::function<void(std::optional<int32_t>)> verdict;
        {
            std::lock_guard lock(mutex_);
            verdict = std::move(verdict_);
            verdict_ = nullptr;
        }
        if (!verdict) return;
        if (accepted)
            verdict(std::nullopt);
        else
            verdict(status::verifyHookRejected);
    }

private:
    std::mutex mutex_;
    std::function<void(std::optional<int32_t>)> verdict_;
};

}  // namespace

void verifyPeerChain(const Options& options, std::vector<Bytes> chain, const std::string& name,
                     std::function<void(std::optional<int32_t>)> verdict) {
    if (!options.verifyHook) {
        Trust trust(std::move(chain));
        trust.setSSLServerPolicy(name);
        std::optional<int> error = trust.evaluateVerifyError();
        verdict(error ? std::optional<int32_t>(statusForVerifyError(*error)) : std::nullopt);
        return;
    }
    auto trust = std::make_shared<Trust>(std::move(chain));
    auto once = std::make_shared<PeerVerdictOnce>(std::move(verdict));
    auto hook = options.verifyHook;
    postVerification([hook, trust, once]() mutable {
        auto complete = [once](bool accepted) { once->answer(accepted); };
        once.reset();
        hook(trust, complete);
    });
}

}  // namespace muvelo::platform::tls
