#include "app/diagnostics/RedactionInputs.h"

#include "app/store/ConfigurationSchema.h"

namespace muvelo {

std::vector<ProxyRedactionInput> storedRedactionInputs(platform::store::ModelContext* context,
                                                       const ProxyServerProfile::PasswordReader& readPassword,
                                                       const SubscriptionProfile::LegacyRead& readSubscriptionSecrets) {
    std::vector<ProxyRedactionInput> inputs;
    if (!context) return inputs;
    std::vector<ProxyServerProfile> proxies;
    try {
        proxies = ProxyServerProfile::fetchAll(*context);
    } catch (const std::exception&) {
        return inputs;
    }
    for (const ProxyServerProfile& proxy : proxies) {
        ProxyRedactionInput input{proxy.host(), proxy.port(), proxy.username(), std::nullopt};
        try {
            input.password = readPassword ? readPassword(proxy) : proxy.readPassword({});
        } catch (const std::exception&) {
            // The host, port and user name still count.
        }
        inputs.push_back(std::move(input));
    }
    // The extension dials a subscription's nodes and logs them as it logs the user's own proxies.
    try {
        using platform::store::FetchDescriptor;
        for (const auto& record : context->fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
            for (const ProxyProfileDTO& node : SubscriptionProfile(record).nodeProfiles(readSubscriptionSecrets))
                inputs.push_back({node.host, node.port, node.username, node.password});
        }
    } catch (const std::exception&) {
        // The proxies' own inputs still count.
    }
    return inputs;
}

} // namespace muvelo
