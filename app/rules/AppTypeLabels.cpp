/*
 * Maps each kind of rule target to a symbol name, a translation key and a short word through three
 * parallel switches. Only displayName consults the language, by passing the displayNameKey text to
 * the lookup; the other results are the same in every language. The views returned point at string
 * literals, so callers may keep them.
 */
#include "app/rules/AppTypeLabels.h"

namespace muvelo {

std::string_view AppTypeLabels::symbolName(AppType type) {
    switch (type) {
    case AppType::app: return "app.square";
    case AppType::helperApp: return "gearshape.2";
    case AppType::xpcService: return "arrow.left.arrow.right";
    case AppType::appExtension: return "puzzlepiece.extension";
    case AppType::cli: return "terminal";
    case AppType::script: return "doc.text";
    case AppType::package: return "shippingbox";
    case AppType::directory: return "folder";
    case AppType::bundlePrefix: return "square.grid.2x2";
    case AppType::unknown: return "questionmark.square";
    }
    // Reached only by a value outside the listed enumerators. Without a default case, a compiler
    // can warn here when a new kind is added without a symbol.
    return "questionmark.square";
}

std::string_view AppTypeLabels::displayNameKey(AppType type) {
    switch (type) {
    case AppType::app: return "App";
    case AppType::helperApp: return "Helper";
    case AppType::xpcService: return "XPC";
    case AppType::appExtension: return "App Extension";
    case AppType::cli: return "CLI";
    case AppType::script: return "Script";
    case AppType::package: return "Package";
    case AppType::directory: return "Directory";
    case AppType::bundlePrefix: return "Prefix";
    case AppType::unknown: return "Not found";
    }
    return "Not found";
}

std::string_view AppTypeLabels::shortLabel(AppType type) {
    switch (type) {
    case AppType::app: return "App";
    case AppType::helperApp: return "Helper";
    case AppType::xpcService: return "XPC";
    case AppType::appExtension: return "Extension";
    case AppType::cli: return "CLI";
    case AppType::script: return "Script";
    case AppType::package: return "Pkg";
    case AppType::directory: return "Dir";
    case AppType::bundlePrefix: return "Prefix";
    // Differs from displayNameKey, which gives "Not found" for the same kind.
    case AppType::unknown: return "Unknown";
    }
    return "Unknown";
}

QString AppTypeLabels::displayName(AppType type, AppLanguage::Case language) {
    return AppLanguage::localized(displayNameKey(type), language);
}

} // namespace muvelo
