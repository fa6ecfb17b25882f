#pragma once

// The programs found inside an app's install folder, which become its child rules.
// Least version: the component scanner (its walk of an app's folder and the kinds it finds) completes
// it; until then these are the values the rule services take.

#include "shared/model/AppType.h"

#include <optional>
#include <string>

namespace muvelo {

struct ComponentScanner {
    enum class ComponentType { mainApp, helperApp, xpcService, appExtension, frameworkXPC, machOExecutable };

    struct ScannedComponent {
        std::string id;
        std::string bundleID;
        std::string name;
        std::string path;
        ComponentType type = ComponentType::machOExecutable;
        std::optional<std::string> signatureIdentifier;
        friend bool operator==(const ScannedComponent&, const ScannedComponent&) = default;
    };

    // The kind of rule a component becomes: framework XPC services are XPC services, loose executables
    // command-line tools.
    static AppType ruleType(ComponentType type) {
        switch (type) {
        case ComponentType::mainApp: return AppType::app;
        case ComponentType::helperApp: return AppType::helperApp;
        case ComponentType::xpcService: return AppType::xpcService;
        case ComponentType::appExtension: return AppType::appExtension;
        case ComponentType::frameworkXPC: return AppType::xpcService;
        case ComponentType::machOExecutable: return AppType::cli;
        }
        return AppType::cli;
    }
};

} // namespace muvelo
