/*
 * Turns the stored proxies into redaction rules at the moment of each call and wraps them in an
 * immutable object that applies them to a reason text.
 */
#include "app/diagnostics/CrashReasonRedaction.h"

namespace muvelo {

namespace {

class ProxyRulesReasonRedactor final : public ObjCExceptionRecorder::ReasonRedactor {
public:
    explicit ProxyRulesReasonRedactor(std::vector<RedactionRule> rules) : rules_(std::move(rules)) {}
    std::string redact(const std::string& text) const override { return LogRedactor::redact(text, rules_); }

private:
    std::vector<RedactionRule> rules_;
};

} // namespace

std::shared_ptr<const ObjCExceptionRecorder::ReasonRedactor> StoredProxyReasonRedaction::currentRedactor() {
    std::vector<RedactionRule> rules = proxyRedactionRules(storedProxies_ ? storedProxies_() : std::vector<ProxyRedactionInput>{});
    // A missing provider ends here as well, with the same null as an empty store.
    if (rules.empty()) return nullptr;
    return std::make_shared<ProxyRulesReasonRedactor>(std::move(rules));
}

} // namespace muvelo
