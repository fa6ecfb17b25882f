#pragma once

// The add and edit form's model: the draft and the link as typed, the problem line, whether Save may
// run, and the save with its activity entry, the push and the update that follows it. A failed save
// keeps the form (and the record) as it was and says why. The form renders it and forwards each field
// to it. Main actor only.

#ifndef Q_MOC_RUN
#include "app/proxies/OutboundInterfacePicker.h"
#include "app/subscriptions/SubscriptionDraft.h"
#include "app/subscriptions/SubscriptionPageServices.h"
#endif

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace muvelo {

class SubscriptionFormModel : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        platform::store::ModelContext& context;
        EditingEnvironment& environment;
        SubscriptionSecretStore& legacySecrets;
        SubscriptionUpdates& updates;
        // Read once, when the form loads: an interface connecting later shows when it opens again.
        OutboundInterfaceChoiceSource& interfaces;
    };
    // `editing`: the stored subscription; none adds one.
    SubscriptionFormModel(Dependencies dependencies, std::optional<UUID> editing, QObject* parent = nullptr);

    bool isEditing() const noexcept { return editing_.has_value(); }
    QString title() const;
    // Once per form: the stored values and link of the edited subscription.
    void load();

    const SubscriptionDraft& draft() const noexcept { return draft_; }
    void setDraft(SubscriptionDraft draft);
    void setName(const std::string& name);
    void setIntervalHours(std::int64_t hours);
    // Empty text is no filter, no prefix, the default User-Agent.
    void setIncludeFilter(const std::string& pattern);
    void setExcludeFilter(const std::string& pattern);
    void setNamePrefix(const std::string& prefix);
    void setUDP(SubscriptionUDPOverride udp);
    void setUserAgent(const std::string& userAgent);
    const std::vector<OutboundInterfaceChoice>& interfaceChoices() const noexcept { return interfaceChoices_; }
    // The picker's item of `name` (none: "Automatic"); the fall-back flag of the interface before stays.
    void chooseInterface(const std::optional<std::string>& name);
    const std::string& address() const noexcept { return address_; }
    void setAddress(std::string address);

    // The text under the fields; none when there is nothing to say.
    std::optional<QString> problemText(AppLanguage::Case language) const;
    bool canSave() const;
    // True when saved (the sheet then closes); false keeps the form with its problem text.
    bool save(AppLanguage::Case language);

signals:
    // The draft, the link or the problem text changed.
    void draftChanged();

private:
    // The draft with `change` made to it.
    void edit(const std::function<void(SubscriptionDraft&)>& change);

    Dependencies dependencies_;
    std::optional<UUID> editing_;
    SubscriptionDraft draft_;
    std::string address_;
    std::optional<std::string> storedAddress_;
    std::optional<QString> saveError_;
    bool loaded_ = false;
    std::vector<OutboundInterfaceChoice> interfaceChoices_;
};

} // namespace muvelo
