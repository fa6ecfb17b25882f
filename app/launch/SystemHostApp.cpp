/*
 * Decides whether this process should give way to the installed host's app: a host must exist, and
 * its app must pass the root-ownership check, be another executable and carry the same version.
 */
#include "app/launch/SystemHostApp.h"

#include "app/extension/BundleVersion.h"
#include "platform/provider/SystemHostUnit.h"
#include "platform/system/AppInstance.h"
#include "platform/system/RootOwnedPath.h"

namespace muvelo {

std::optional<std::string> systemHostAppToRunInstead(const std::string& ownVersion) {
    const auto host = platform::provider::installedSystemHostOfThisUser();
    if (!host) return std::nullopt;
    const auto app = platform::system::checkRootOwnedPath(host->appPath());
    // Comparing with our own path keeps the app from handing over to itself.
    if (!app.safe() || app.resolved == platform::system::ownExecutablePath()) return std::nullopt;
    if (bundleVersionText(app.resolved) != ownVersion) return std::nullopt;
    return app.resolved;
}

} // namespace muvelo
