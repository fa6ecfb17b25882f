/*
 * Turns a user's path into a rule's target by awaiting two collaborators in turn: the resolver's
 * answer fills the identifier, name, path and kind, and that kind then helps decide whether the
 * component scan runs.
 */
#include "app/rules/RuleTargetResolver.h"

namespace muvelo {

AppType RuleTargetResolver::appType(ResolvedApp::Type type) {
    switch (type) {
    case ResolvedApp::Type::app: return AppType::app;
    case ResolvedApp::Type::xpc: return AppType::xpcService;
    case ResolvedApp::Type::appex: return AppType::appExtension;
    case ResolvedApp::Type::cli: return AppType::cli;
    case ResolvedApp::Type::script: return AppType::script;
    case ResolvedApp::Type::package: return AppType::package;
    case ResolvedApp::Type::directory: return AppType::directory;
    case ResolvedApp::Type::unknown: return AppType::unknown;
    }
    return AppType::unknown;
}

asio::awaitable<RuleTargetResolver::Target> RuleTargetResolver::resolve(std::string path, AppResolver& resolver, RuleComponentScan& scan) {
    const ResolvedApp resolved = co_await resolver.resolvePath(path);
    Target target{resolved.bundleID, resolved.name, resolved.path, appType(resolved.type), {}};
    // Both calls take the path as given, not resolved.path. When the test says no, components
    // stays empty.
    if (ComponentScanner::findsComponents(target.appType, path)) target.components = co_await scan.scan(path);
    co_return target;
}

} // namespace muvelo
