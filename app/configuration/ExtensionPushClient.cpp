#include "app/configuration/ExtensionPushClient.h"

namespace muvelo {

namespace {
std::shared_ptr<ExtensionPushClient>& sharedClient() {
    static auto* client = new std::shared_ptr<ExtensionPushClient>();
    return *client;
}
} // namespace

std::shared_ptr<ExtensionPushClient> ExtensionPushClient::shared() {
    return sharedClient();
}

void ExtensionPushClient::setShared(std::shared_ptr<ExtensionPushClient> client) {
    sharedClient() = std::move(client);
}

} // namespace muvelo
