#pragma once

// The rule editor in the running app: one app resolver for the process's life (its identifier cache and
// per-path signing look-ups are kept across sheets), the component scan over the app's one scanner, the outbound choices read from
// the directory when a sheet opens, and the configuration's store and editing environment. Pages open
// the sheet through `opening()`.

#include "app/rules/RuleFormPresenter.h"
#include "platform/system/Bundle.h"

#include <memory>

namespace muvelo {

class AppGraph;

class LiveRuleEditor {
public:
    // The scanner outlives the editor.
    LiveRuleEditor(AppGraph& configuration, const ComponentScanner& components);
    ~LiveRuleEditor();

    AppResolver& resolver() noexcept { return resolver_; }
    // None while no store is open.
    RuleEditorOpening* opening();

private:
    class Components;
    class Outbounds;

    AppGraph& configuration_;
    std::unique_ptr<ToolIdentitySource> identities_;
    std::unique_ptr<InstalledAppLocator> locator_;
    AppResolver resolver_;
    // The desktop's entries as MuveloCore reads them, for the editor to tell whether a rule for an
    // entry applies.
    platform::system::DesktopEntryIndex desktopEntries_{platform::system::DesktopEntryIndex::standardOptions()};
    std::unique_ptr<Components> components_;
    std::unique_ptr<Outbounds> outbounds_;
    std::unique_ptr<RuleFormPresenter> presenter_;
};

} // namespace muvelo
