#include "shared/model/ProxyGroupDTO.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(ProxyGroupKind, {ProxyGroupKind::select, "select"}, {ProxyGroupKind::urlTest, "url-test"},
                 {ProxyGroupKind::fallback, "fallback"}, {ProxyGroupKind::loadBalance, "load-balance"})

MUVELO_JSON_ENUM(ProxyGroupBalanceStrategy, {ProxyGroupBalanceStrategy::consistentHashing, "consistent-hashing"},
                 {ProxyGroupBalanceStrategy::random, "random"},
                 {ProxyGroupBalanceStrategy::roundRobin, "round-robin"},
                 {ProxyGroupBalanceStrategy::stickySessions, "sticky-sessions"})

namespace {

template <class E>
const json::EnumTexts<E>& groupTexts() {
    return muveloJSONEnumTexts(static_cast<const E*>(nullptr));
}

// Anything but a list made only of texts gives no members; texts that name nothing are dropped.
std::vector<OutboundReference> readMembers(const nlohmann::json* value) {
    std::vector<OutboundReference> members;
    if (!value || !value->is_array()) return members;
    for (const auto& element : *value)
        if (!element.is_string()) return {};
    for (const auto& element : *value)
        if (auto member = OutboundReference::fromText(element.get_ref<const std::string&>()))
            members.push_back(*member);
    return members;
}

} // namespace

std::string_view rawValue(ProxyGroupKind value) { return *groupTexts<ProxyGroupKind>().text(value); }
std::optional<ProxyGroupKind> proxyGroupKindFromRawValue(std::string_view text) {
    return groupTexts<ProxyGroupKind>().value(text);
}
const std::vector<ProxyGroupKind>& proxyGroupKindAllCases() {
    static const std::vector<ProxyGroupKind> cases = groupTexts<ProxyGroupKind>().allCases();
    return cases;
}

std::string_view rawValue(ProxyGroupBalanceStrategy value) { return *groupTexts<ProxyGroupBalanceStrategy>().text(value); }
std::optional<ProxyGroupBalanceStrategy> proxyGroupBalanceStrategyFromRawValue(std::string_view text) {
    return groupTexts<ProxyGroupBalanceStrategy>().value(text);
}
const std::vector<ProxyGroupBalanceStrategy>& proxyGroupBalanceStrategyAllCases() {
    static const std::vector<ProxyGroupBalanceStrategy> cases = groupTexts<ProxyGroupBalanceStrategy>().allCases();
    return cases;
}

void to_json(nlohmann::json& j, const ProxyGroupDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    w.set("isEnabled", v.isEnabled);
    w.set("kind", v.kind);
    w.set("members", v.members);
    w.set("selection", v.selection);
    w.set("testURL", v.testURL);
    w.set("intervalSeconds", v.intervalSeconds);
    w.set("toleranceMilliseconds", v.toleranceMilliseconds);
    w.set("timeoutMilliseconds", v.timeoutMilliseconds);
    w.set("balanceStrategy", v.balanceStrategy);
    w.set("notifiesOnChange", v.notifiesOnChange);
}

void from_json(const nlohmann::json& j, ProxyGroupDTO& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    v.kind = r.required<ProxyGroupKind>("kind");
    v.isEnabled = r.value("isEnabled", true);
    v.members = readMembers(r.find("members"));
    v.selection = std::nullopt;
    if (const nlohmann::json* selection = r.find("selection"); selection && selection->is_string())
        v.selection = OutboundReference::fromText(selection->get_ref<const std::string&>());
    v.testURL = r.value("testURL", "");
    v.intervalSeconds = r.value<int64_t>("intervalSeconds", 600);
    v.toleranceMilliseconds = r.value<int64_t>("toleranceMilliseconds", 100);
    v.timeoutMilliseconds = r.value<int64_t>("timeoutMilliseconds", 5000);
    v.balanceStrategy = ProxyGroupBalanceStrategy::consistentHashing;
    if (const nlohmann::json* strategy = r.find("balanceStrategy"); strategy && strategy->is_string())
        v.balanceStrategy = groupTexts<ProxyGroupBalanceStrategy>()
                                .value(strategy->get_ref<const std::string&>())
                                .value_or(ProxyGroupBalanceStrategy::consistentHashing);
    v.notifiesOnChange = r.value("notifiesOnChange", true);
}

} // namespace muvelo
