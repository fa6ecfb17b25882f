/*
 * Composes short texts for the editing services and the app's version display. The version readers
 * work on a plain map that `main` fills from Qt's application version, and each missing key has
 * its own fallback in the label.
 */
#include "app/configuration/EditingEnvironment.h"

#include <QCoreApplication>

namespace muvelo {

std::optional<std::string> activityDetailsWithOrigin(std::optional<std::string> details, ChangeOrigin origin) {
    // Stays null for the window alone, which returns before it is used. A new origin needs its own
    // case, because a string cannot be built from a null pointer.
    const char* phrase = nullptr;
    switch (origin) {
    case ChangeOrigin::window: return details;
    case ChangeOrigin::onboarding: phrase = "via Onboarding"; break;
    case ChangeOrigin::menuBar: phrase = "via Menu Bar"; break;
    case ChangeOrigin::commandLine: phrase = "via CLI"; break;
    case ChangeOrigin::automatic: phrase = "automatically"; break;
    }
    // For the menu bar, "2 rules" becomes "2 rules, via Menu Bar", and empty details become "via
    // Menu Bar" without a leading comma.
    if (!details || details->empty()) return std::string(phrase);
    return *details + ", " + phrase;
}

AppBundle AppBundle::main() {
    AppBundle bundle;
    const QString version = QCoreApplication::applicationVersion();
    // An empty version is left out rather than stored, so the label falls back to "unknown"
    // instead of starting blank.
    if (!version.isEmpty()) bundle.information["CFBundleShortVersionString"] = version.toStdString();
    return bundle;
}

std::optional<std::string> AppBundle::shortVersion(const AppBundle& bundle) {
    auto found = bundle.information.find("CFBundleShortVersionString");
    return found == bundle.information.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<std::string> AppBundle::buildVersion(const AppBundle& bundle) {
    auto found = bundle.information.find("CFBundleVersion");
    return found == bundle.information.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::string AppBundle::versionLabel(const AppBundle& bundle) {
    // Version 2.1 without a build gives "2.1 (0)"; an empty map gives "unknown (0)".
    return shortVersion(bundle).value_or("unknown") + " (" + buildVersion(bundle).value_or("0") + ")";
}

} // namespace muvelo
