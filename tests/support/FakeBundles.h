#pragma once

// Header-only; include as "tests/support/FakeBundles.h".

#include "platform/system/Bundle.h"

#include <map>
#include <optional>
#include <string>

namespace muvelo::testsupport {

// Bundles by path, and the apps that executables are, as a test lays them out.
struct FakeBundles final : platform::system::BundleSource {
    std::map<std::string, std::optional<std::string>> appFolders; // path -> identifier (nullopt: no Info.plist)
    std::map<std::string, std::string> executables;               // executable path -> identifier

    std::optional<platform::system::Bundle> openAppBundle(const std::string& path) const override {
        auto it = appFolders.find(path);
        if (it == appFolders.end()) return std::nullopt;
        return platform::system::Bundle{path, it->second};
    }
    std::optional<platform::system::Bundle> bundleOfExecutable(platform::system::ProcessID,
                                                               const std::string& path) const override {
        auto it = executables.find(path);
        if (it == executables.end()) return std::nullopt;
        return platform::system::Bundle{path, it->second};
    }
};

} // namespace muvelo::testsupport
