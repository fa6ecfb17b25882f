#pragma once

// The re-scan of one parent rule's app bundle: a child rule for each component found that no child
// covers yet, and the children whose component is gone (their file too) deleted; saved once. Main
// actor; the walk itself runs off it.

#include "app/entities/AppRule.h"
#include "app/rules/ComponentScanner.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

namespace muvelo {

struct RuleRescanCounts {
    std::int64_t added = 0;
    std::int64_t removed = 0;
    friend bool operator==(const RuleRescanCounts&, const RuleRescanCounts&) = default;
};

class RuleRescanService {
public:
    explicit RuleRescanService(const ComponentScanner& scanner) : scanner_(scanner) {}
    virtual ~RuleRescanService() = default;

    // (0, 0) at once for a parent with nothing to scan (scansParent) or deleted; (0, 0) after a failed
    // fetch or save (logged, the context rolled back).
    virtual asio::awaitable<RuleRescanCounts> rescanRule(AppRule parent, platform::store::ModelContext& context, Date now);

    // The same walk and reconciliation against rules already fetched, left unsaved: the full re-scan
    // saves once for every parent.
    virtual asio::awaitable<RuleRescanCounts> rescanUnsaved(AppRule parent, const std::vector<AppRule>& all,
                                                            platform::store::ModelContext& context, Date now);

    // The reconciliation with a finished scan, saved.
    static RuleRescanCounts reconcile(const AppRule& parent, const ComponentScanner::ScanResult& scan,
                                      platform::store::ModelContext& context, Date now);
    // The insertions and deletions alone, against `all` (the children inserted here are not among them).
    static RuleRescanCounts applyChanges(const AppRule& parent, const ComponentScanner::ScanResult& scan,
                                         const std::vector<AppRule>& all, platform::store::ModelContext& context, Date now);
    // A bundle or a desktop entry: the paths whose parts a scan finds.
    static bool isAppBundle(const std::optional<std::string>& appPath);
    // A parent whose path is one of those, or a program in a folder of its own.
    static bool scansParent(const AppRule& parent);

private:
    const ComponentScanner& scanner_;
};

} // namespace muvelo
