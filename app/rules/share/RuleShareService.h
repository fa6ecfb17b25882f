#pragma once

// The rule export and import behind the rule file sheets: chosen rules with their child rules become
// a rule file; a rule file is read and checked, its groups already present in the target
// configuration are told apart, and the others are created there bound to the outbound the user
// chose. An import writes in a context of its own, so that a failure takes back only what the import
// made and never touches, saves or drops edits pending elsewhere.

#include "app/rules/share/RuleShareFile.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelObject.h"
#include "shared/filters/StoredRuleFilterValidation.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct RuleShareError {
    enum class Kind { unsupportedVersion, decodingFailed, invalidFilter, proxyRequired };
    Kind kind = Kind::decodingFailed;
    std::string text{};                      // the version, or the reading error's description
    std::string ruleName{};                  // invalidFilter
    std::optional<std::string> parentRule{}; // invalidFilter, for a child rule
    std::optional<HostPortMatcherError> filterError{};

    std::string errorDescription() const;
    std::string userMessage() const;
    friend bool operator==(const RuleShareError&, const RuleShareError&) = default;
};

class RuleShareService {
public:
    using Rules = std::vector<std::shared_ptr<platform::store::ModelObject>>;

    // `home`: the current user's home folder, as the platform reports it.
    explicit RuleShareService(std::string home);

    std::string exportData(const Rules& rules, const Rules& allRules, Date now) const;
    std::variant<RuleSharePayload, RuleShareError> decodePayload(std::string_view bytes) const;
    static std::optional<RuleShareError> validateFilters(const std::vector<SharedRuleGroup>& groups);

    struct Partition {
        std::vector<SharedRuleGroup> toImport;
        std::vector<SharedRuleGroup> skipped;
    };
    Partition partition(const std::vector<SharedRuleGroup>& groups, const Rules& existingRules) const;
    static bool needsProxy(const std::vector<SharedRuleGroup>& groups);
    std::string expandIdentifier(std::string_view bundleID) const;

    // The new rules, saved; or the error (a failed save as decodingFailed is never given: it throws
    // the store's error after logging it).
    std::optional<RuleShareError> importGroups(const std::vector<SharedRuleGroup>& groups, const UUID& configurationID,
                                               std::optional<UUID> proxyID, platform::store::ModelContainer& container,
                                               Date now) const;

private:
    std::string home_;
};

} // namespace muvelo
