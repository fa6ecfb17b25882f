/*
 * Holds what the user has typed into the form for one subscription and writes it to the store.
 * load() fills in the draft and the link once; after that the setters change them, drop the last
 * save error and signal draftChanged. The link is kept beside the draft because it is stored among
 * the profile's secrets. save() checks everything before it writes, then records the activity,
 * starts a push and asks for an update where the change calls for one. Its failures end up in
 * saveError_, which problemText() shows ahead of the live checks.
 */
#include "app/subscriptions/SubscriptionFormModel.h"

#include "app/entities/SubscriptionContent.h"
#include "app/store/ConfigurationSchema.h"
#include "app/subscriptions/SubscriptionEditingService.h"
#include "platform/store/Predicate.h"

namespace muvelo {

namespace {

using Service = SubscriptionEditingService;

std::optional<SubscriptionProfile> storedProfile(platform::store::ModelContext& context, const UUID& id) {
    auto found = context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile,
                                                                platform::store::Predicate::equal("id", id), {}, 1));
    // A record already marked deleted in this context counts as missing, so the form neither shows
    // nor changes it.
    if (found.empty() || found.front()->isDeleted()) return std::nullopt;
    return SubscriptionProfile(found.front());
}

// Trimmed of blanks and line breaks, as the record keeps a link.
std::string trimmedLink(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    // For "  ab " the first kept character is at 2 and the last at 3, so the length is 3 - 2 + 1 =
    // 2.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A cleared field becomes "not set", so a draft with an emptied filter equals one that never had a
// filter.
std::optional<std::string> unlessEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

// Goes from the most specific error to the general one. Problems of the draft and a name already
// in use are worded in the given language; a failed store save and other errors show their own
// text untranslated. A service failure with neither a problem nor an existing record falls through
// to what().
QString failureText(const std::exception& error, AppLanguage::Case language) {
    if (const auto* failure = dynamic_cast<const Service::Failure*>(&error)) {
        if (failure->problem()) return failure->problem()->message(language);
        if (failure->existing()) {
            return AppLanguage::localized("A subscription named \"%1\" already exists. Choose another name.", language)
                .arg(QString::fromStdString(failure->existing()->name));
        }
    }
    if (const auto* save = dynamic_cast<const EditingSaveFailure*>(&error)) return QString::fromStdString(save->reason);
    return QString::fromUtf8(error.what());
}

} // namespace

// Whether an id is given decides for good between adding and editing. The store is not read here,
// so load() has to run before the form shows an existing subscription.
SubscriptionFormModel::SubscriptionFormModel(Dependencies dependencies, std::optional<UUID> editing, QObject* parent)
    : QObject(parent), dependencies_(dependencies), editing_(std::move(editing)) {}

QString SubscriptionFormModel::title() const {
    return AppLanguage::localizedForCurrentChoice(isEditing() ? "Edit Subscription" : "Add Subscription");
}

void SubscriptionFormModel::chooseInterface(const std::optional<std::string>& name) {
    edit([&](SubscriptionDraft& draft) {
        draft.outboundInterface = OutboundInterfaceChoices::chosen(name, interfaceChoices_, draft.outboundInterface);
    });
}

void SubscriptionFormModel::load() {
    // A second call must not overwrite what the user has typed since the first.
    if (loaded_) return;
    loaded_ = true;
    interfaceChoices_ = dependencies_.interfaces.choices(std::nullopt);
    if (!editing_) return;
    std::optional<SubscriptionProfile> profile;
    try {
        profile = storedProfile(dependencies_.context, *editing_);
    } catch (const std::exception&) {
    }
    // With no record to show, the form keeps its empty draft; save() looks the record up again and
    // reports if it is gone.
    if (!profile) return;
    // Set directly and not through setDraft(), so that one signal at the end covers the draft, the
    // interfaces and the link together.
    draft_ = SubscriptionDraft(*profile);
    // The stored interface is offered even when it is not connected now.
    if (draft_.outboundInterface) interfaceChoices_ = dependencies_.interfaces.choices(draft_.outboundInterface);
    try {
        if (auto secrets = profile->readSecrets(dependencies_.legacySecrets)) storedAddress_ = secrets->url;
    } catch (const std::exception&) {
        // Unreadable: the field stays empty and a link typed there counts as changed.
    }
    // storedAddress_ stays as the baseline that save() compares with; address_ is the copy the
    // user edits.
    address_ = storedAddress_.value_or(std::string());
    emit draftChanged();
}

void SubscriptionFormModel::setDraft(SubscriptionDraft draft) {
    // Writing back an equal draft gives no signal and leaves a shown save error in place.
    if (draft == draft_) return;
    draft_ = std::move(draft);
    saveError_.reset();
    emit draftChanged();
}

void SubscriptionFormModel::edit(const std::function<void(SubscriptionDraft&)>& change) {
    // The change is made on a copy because setDraft() compares old with new; changing draft_
    // itself would make the two equal and suppress the signal.
    SubscriptionDraft draft = draft_;
    change(draft);
    setDraft(std::move(draft));
}

void SubscriptionFormModel::setName(const std::string& name) {
    edit([&](SubscriptionDraft& draft) { draft.name = name; });
}

void SubscriptionFormModel::setIntervalHours(std::int64_t hours) {
    edit([&](SubscriptionDraft& draft) { draft.settings.intervalHours = hours; });
}

void SubscriptionFormModel::setIncludeFilter(const std::string& pattern) {
    edit([&](SubscriptionDraft& draft) { draft.settings.includeFilter = unlessEmpty(pattern); });
}

void SubscriptionFormModel::setExcludeFilter(const std::string& pattern) {
    edit([&](SubscriptionDraft& draft) { draft.settings.excludeFilter = unlessEmpty(pattern); });
}

void SubscriptionFormModel::setNamePrefix(const std::string& prefix) {
    edit([&](SubscriptionDraft& draft) { draft.settings.namePrefix = unlessEmpty(prefix); });
}

void SubscriptionFormModel::setUDP(SubscriptionUDPOverride udp) {
    edit([&](SubscriptionDraft& draft) { draft.settings.udp = udp; });
}

void SubscriptionFormModel::setUserAgent(const std::string& userAgent) {
    edit([&](SubscriptionDraft& draft) { draft.settings.userAgent = unlessEmpty(userAgent); });
}

void SubscriptionFormModel::setAddress(std::string address) {
    // The link is not part of the draft, so the rules of setDraft() are repeated here.
    if (address == address_) return;
    address_ = std::move(address);
    saveError_.reset();
    emit draftChanged();
}

std::optional<QString> SubscriptionFormModel::problemText(AppLanguage::Case language) const {
    // A failed save outranks the live checks until the next change or save clears it.
    if (saveError_) return saveError_;
    std::optional<SubscriptionDraft::Problem> problem = draft_.problem();
    if (!problem) problem = SubscriptionDraft::addressProblem(address_);
    if (!problem) return std::nullopt;
    using Case = SubscriptionDraft::Problem::Case;
    // A field still empty is no reason to complain in a fresh form; canSave() stays false all the
    // same. The draft's problem is found first, so while the name is empty a bad link is not
    // mentioned either.
    if (problem->kind == Case::emptyName) return std::nullopt;
    if (problem->kind == Case::invalidAddress && trimmedOfBlanks(address_).empty()) return std::nullopt;
    return problem->message(language);
}

// saveError_ plays no part here, so a failed save can be tried again unchanged. Whether the name
// is already taken is checked only in save().
bool SubscriptionFormModel::canSave() const { return !draft_.problem() && !SubscriptionDraft::addressProblem(address_); }

bool SubscriptionFormModel::save(AppLanguage::Case language) {
    saveError_.reset();
    platform::store::ModelContext& context = dependencies_.context;
    EditingEnvironment& environment = dependencies_.environment;
    try {
        // The checks and the store see the normalized copy; the draft on screen stays as typed.
        const SubscriptionDraft next = draft_.normalized();
        if (auto problem = next.problem()) throw Service::Failure::invalid(*problem);
        if (!editing_) {
            if (auto problem = SubscriptionDraft::addressProblem(address_)) throw Service::Failure::invalid(*problem);
            Service::checkName(next.name, std::nullopt, context);
            // Changes already waiting in the context are saved first, so that a rollback below
            // undoes this form's work and not theirs. A failure here does not stop the save.
            if (context.hasChanges()) {
                try {
                    context.save();
                } catch (const std::exception&) {
                }
            }
            SubscriptionProfile created = Service::create(next, address_, context, environment.now());
            try {
                context.save();
            } catch (const std::exception& error) {
                // Without the rollback the new record would stay in the context and could be
                // written by a later, unrelated save.
                context.rollback();
                throw EditingSaveFailure(error.what());
            }
            environment.recordActivity(ActivityLogCategory::proxy, "Subscription \"" + next.name + "\" Created",
                                       Service::summary(next));
            // A new subscription is always updated; an edited one only when needsUpdate says so.
            dependencies_.updates.updateAfter(environment.startPush(ExtensionPush::routing(), context), created.id(), context);
            return true;
        }

        std::optional<SubscriptionProfile> profile = storedProfile(context, *editing_);
        if (!profile) throw Error("The subscription no longer exists.");
        const SubscriptionDraft before(*profile);
        std::optional<std::string> newLink;
        // Stays unset when the stored link was readable and the field still holds exactly that
        // text, so a rename does not check the link again. If the stored link could not be read,
        // the field's text always counts as new.
        if (!(storedAddress_ && address_ == *storedAddress_)) newLink = trimmedLink(address_);
        if (newLink) {
            if (auto problem = SubscriptionDraft::addressProblem(*newLink)) throw Service::Failure::invalid(*problem);
        }
        // The profile's own id is passed along with the new name, and an unchanged name is not
        // checked at all.
        if (next.name != before.name) Service::checkName(next.name, profile->id(), context);
        std::map<std::string, std::string> keptNodeSecrets;
        bool linkChanged = false;
        if (newLink) {
            std::optional<SubscriptionSecrets> secrets;
            try {
                secrets = profile->readSecrets(dependencies_.legacySecrets);
            } catch (const std::exception&) {
            }
            // Without readable secrets there is nothing to compare with, so the link counts as
            // changed and no node secrets can be carried over.
            if (!secrets) {
                linkChanged = true;
            } else if (secrets->url != *newLink) {
                // Reached only for a real difference: adding a space after the stored link trims
                // back to the same text and changes nothing.
                linkChanged = true;
                keptNodeSecrets = secrets->nodes;
            }
        }
        if (context.hasChanges()) {
            try {
                context.save();
            } catch (const std::exception&) {
            }
        }
        profile->record().setValue("name", next.name);
        profile->setSettings(next.settings);
        profile->setOutboundInterface(next.outboundInterface);
        // Read before the link is handled, because the update decision further down needs its node
        // count as well.
        std::optional<SubscriptionContent> content = profile->content();
        if (linkChanged) {
            // Link and node secrets are written as one value, so the kept node secrets must go in
            // again or they would be lost.
            profile->setSecrets(SubscriptionSecrets{*newLink, keptNodeSecrets});
            if (content) {
                // A new link's list is never taken for the old one's.
                content->entityTag.reset();
                // The tag was cleared in a decoded copy; it takes effect once that copy is encoded
                // back into the record.
                profile->record().setValue("contentData", content->encoded());
            }
        }
        profile->record().setValue("updatedAt", environment.now());
        try {
            context.save();
        } catch (const std::exception& error) {
            // Takes back all the values set above together, while the form keeps its draft for
            // another try.
            context.rollback();
            throw EditingSaveFailure(error.what());
        }
        std::vector<std::string> changes = Service::changes(before, next);
        // The draft comparison cannot see the link, so it is added here, and by this word alone:
        // the link may carry user info.
        if (linkChanged) changes.push_back("address");
        std::string details;
        for (const auto& change : changes) details += (details.empty() ? "" : "; ") + change;
        // Saving without any difference still leaves an entry, with the summary as its details.
        if (details.empty()) details = Service::summary(next);
        environment.recordActivity(ActivityLogCategory::proxy, "Subscription \"" + next.name + "\" Modified", details);
        EditingEnvironment::PushTask push = environment.startPush(ExtensionPush::routing(), context);
        const bool filtersChanged = next.settings.includeFilter != before.settings.includeFilter ||
                                    next.settings.excludeFilter != before.settings.excludeFilter;
        // A new link or User-Agent can bring a different list. A changed filter asks for an update
        // only if the stored content counts nodes that were not kept; with a count of 0 or none
        // recorded it starts nothing. Name, prefix, interval, UDP and interface changes do not ask
        // for one.
        const bool needsUpdate = linkChanged || next.settings.userAgent != before.settings.userAgent ||
                                 (filtersChanged && content && content->nodesNotKept.value_or(0) > 0);
        if (needsUpdate) dependencies_.updates.updateAfter(std::move(push), profile->id(), context);
        return true;
    } catch (const std::exception& error) {
        // The signal makes the view read problemText() again. A successful save emits none, so the
        // caller learns of it from the return value.
        saveError_ = failureText(error, language);
        emit draftChanged();
        return false;
    }
}

} // namespace muvelo
