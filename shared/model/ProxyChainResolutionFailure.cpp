/*
 * Words chain failures for the user and codes them as JSON objects named after the case. Adding an
 * alternative touches the description's overloads, the writer's chain of tests, and the reader's
 * name list and switch together.
 */
#include "shared/model/ProxyChainResolutionFailure.h"

#include "shared/json/Coding.h"

namespace muvelo::ProxyChainResolution {

std::string Failure::description() const {
    // One overload per alternative: std::visit does not compile if one is missing. The identifiers
    // are left unnamed because the texts do not mention them.
    struct Texts {
        std::string operator()(const Unknown&) const { return "it names a proxy or group that is gone or turned off"; }
        std::string operator()(const Cycle&) const { return "the front proxies lead back to the proxy"; }
        std::string operator()(const Empty&) const { return "its policy group has no member to use"; }
        std::string operator()(const Rejected&) const { return "its policy group uses REJECT"; }
        std::string operator()(const CannotTakeFrontProxy&) const {
            return "a proxy on the way dials its own QUIC connection";
        }
        std::string operator()(const TooDeep&) const {
            // With the limit of 8 this reads "front proxies and groups nest deeper than 8 levels".
            return "front proxies and groups nest deeper than " + std::to_string(nestingLimit) + " levels";
        }
    };
    return std::visit(Texts{}, value);
}

void to_json(nlohmann::json& j, const Failure& v) {
    json::Writer w(j);
    // The payload key differs by case: "_0" for unknown and cycle, "groupID" or "proxyID" for the
    // next three, and none for tooDeep. The last branch tests nothing, so an alternative without a
    // branch of its own would be written as tooDeep.
    if (auto* c = std::get_if<Failure::Unknown>(&v.value)) w.singleCase("unknown").set("_0", c->_0);
    else if (auto* c = std::get_if<Failure::Cycle>(&v.value)) w.singleCase("cycle").set("_0", c->_0);
    else if (auto* c = std::get_if<Failure::Empty>(&v.value)) w.singleCase("empty").set("groupID", c->groupID);
    else if (auto* c = std::get_if<Failure::Rejected>(&v.value)) w.singleCase("rejected").set("groupID", c->groupID);
    else if (auto* c = std::get_if<Failure::CannotTakeFrontProxy>(&v.value))
        w.singleCase("cannotTakeFrontProxy").set("proxyID", c->proxyID);
    else w.singleCase("tooDeep");
}

void from_json(const nlohmann::json& j, Failure& v) {
    json::Reader r(j);
    // The switch below relies on the order of these names: "unknown" is 0 and
    // "cannotTakeFrontProxy" is 4. Reordering them would pair names with the wrong factories.
    auto c = r.singleCase({"unknown", "cycle", "empty", "rejected", "cannotTakeFrontProxy", "tooDeep"});
    switch (c.index) {
    case 0: v = Failure::unknown(c.payload.required<UUID>("_0")); break;
    case 1: v = Failure::cycle(c.payload.required<UUID>("_0")); break;
    case 2: v = Failure::empty(c.payload.required<UUID>("groupID")); break;
    case 3: v = Failure::rejected(c.payload.required<UUID>("groupID")); break;
    case 4: v = Failure::cannotTakeFrontProxy(c.payload.required<UUID>("proxyID")); break;
    // Takes the remaining name, "tooDeep", and reads no payload.
    default: v = Failure::tooDeep(); break;
    }
}

Failure Failure::unknown(UUID id) {
    return {Unknown{id}};
}

Failure Failure::cycle(UUID id) {
    return {Cycle{id}};
}

Failure Failure::empty(UUID groupID) {
    return {Empty{groupID}};
}

Failure Failure::rejected(UUID groupID) {
    return {Rejected{groupID}};
}

Failure Failure::cannotTakeFrontProxy(UUID proxyID) {
    return {CannotTakeFrontProxy{proxyID}};
}

Failure Failure::tooDeep() {
    return {TooDeep{}};
}

} // namespace muvelo::ProxyChainResolution
