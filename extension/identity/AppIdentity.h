#pragma once

// Who sent a flow (AppIdentity) and the app it works for (HostIdentity): the records the rule store
// matches against its rules.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

struct HostIdentity {
    std::string bundleID;
    std::string executablePath;
    // Hosts further up the responsible chain, nearest first; each has no further hosts of its own.
    std::vector<HostIdentity> furtherHosts;

    // The host's bundle identifier and those of the further hosts, joined with ">".
    std::string withFurtherHosts() const;

    friend bool operator==(const HostIdentity&, const HostIdentity&) = default;
};

struct AppIdentity {
    std::optional<std::string> bundleID;
    std::string executablePath;
    std::optional<std::string> signingIdentifier;
    std::optional<std::vector<std::string>> processArgs;
    std::optional<HostIdentity> host;
    std::optional<std::string> scriptPath;

    // The short name in log lines and the key of rule lookups: interpreter ":" script for a script,
    // else the bundle identifier, else the signing identifier, else the executable's file name.
    std::string label() const;

    friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// An identity with its label worked out once, as the identifier's cache keeps it: decisions share
// its texts instead of copying them, and keep it alive after the cache has forgotten it.
struct LabelledIdentity {
    AppIdentity identity;
    std::string label;

    explicit LabelledIdentity(AppIdentity made) : identity(std::move(made)), label(identity.label()) {}
};

} // namespace muvelo
