/*
 * Runs the host compiler, then the port compiler, discards their results and turns a thrown error
 * into an Outcome; a rule bad in both reports just the hosts' complaint.
 */
#include "shared/filters/StoredRuleFilterValidation.h"

namespace muvelo {

StoredRuleFilterValidation::Outcome StoredRuleFilterValidation::validate(std::optional<std::string_view> targetHosts,
                                                                         std::optional<std::string_view> targetPorts) {
    try {
        (void)compileTargetHostFilter(targetHosts);
        (void)compileTargetPortFilter(targetPorts);
        return {};
    } catch (const HostPortMatcherError& error) {
        return {Failure{error}};
    } catch (const std::exception&) {
        return {Failure{}};
    }
}

} // namespace muvelo
