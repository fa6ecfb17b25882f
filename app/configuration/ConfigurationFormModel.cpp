/*
 * Holds the draft behind the configuration form and hands it to the editing service. Each setter
 * copies the draft, changes one value and goes through setDraft, the one place that replaces it
 * and emits draftChanged. Saving creates a configuration when there is no mode_ and updates the
 * one in mode_ otherwise; a service failure becomes text in errorMessage_ and a false result.
 */
#include "app/configuration/ConfigurationFormModel.h"

#include "app/configuration/ConfigurationEditingService.h"
#include "app/shell/AppLanguage.h"

namespace muvelo {

ConfigurationFormModel::ConfigurationFormModel(Mode mode, std::vector<OutboundDirectory::Entry> proxies,
                                               platform::store::ModelContext& context, EditingEnvironment& editing,
                                               QObject* parent)
    : QObject(parent), mode_(std::move(mode)), proxies_(std::move(proxies)), context_(context), editing_(editing),
      draft_(ConfigurationDraft::empty()) {
    // No listener can be connected yet, so the signal from this load goes unheard; the view reads
    // the draft itself.
    load();
}

void ConfigurationFormModel::setDraft(ConfigurationDraft draft) {
    // An equal draft emits nothing, which lets a listener write a value back without starting a
    // loop.
    if (draft == draft_) return;
    draft_ = std::move(draft);
    emit draftChanged();
}

void ConfigurationFormModel::setName(const std::string& name) {
    ConfigurationDraft next = draft_;
    next.name = name;
    setDraft(std::move(next));
}

void ConfigurationFormModel::setIcon(const std::string& icon) {
    ConfigurationDraft next = draft_;
    next.icon = icon;
    setDraft(std::move(next));
}

// Only the mode changes. A proxy picked earlier stays in the draft, so going from Proxy to Direct
// and back shows it again.
void ConfigurationFormModel::setDefaultMode(ProxyMode mode) {
    ConfigurationDraft next = draft_;
    next.defaultMode = mode;
    setDraft(std::move(next));
}

void ConfigurationFormModel::setDefaultProxy(std::optional<UUID> proxy) {
    ConfigurationDraft next = draft_;
    next.defaultProxyID = proxy;
    setDraft(std::move(next));
}

void ConfigurationFormModel::load() {
    if (mode_) setDraft(ConfigurationDraft::of(*mode_));
}

bool ConfigurationFormModel::save() {
    const ConfigurationDraft current = draft_;
    // No message is set for a draft with a problem; canSave tells the view the same thing
    // beforehand.
    if (current.problem()) return false;
    try {
        if (!mode_) {
            ConfigurationEditingService::create(current, ChangeOrigin::window, context_, editing_);
        } else {
            // The push task that update returns is not looked at, so true means the change was
            // saved, not that the push has ended.
            ConfigurationEditingService::update(*mode_, current, ChangeOrigin::window, context_, editing_);
        }
        return true;
    } catch (const ConfigurationEditingService::Failure& failure) {
        // The message quotes the stored name, which can differ from the typed one in surrounding
        // spaces.
        if (failure.failureCase() == ConfigurationEditingService::Failure::Case::nameTaken && failure.existing()) {
            errorMessage_ = AppLanguage::localizedForCurrentChoice("A configuration named \"%1\" already exists. Choose another name.")
                                .arg(QString::fromStdString(failure.existing()->name));
        } else {
            errorMessage_ = QString::fromStdString(failure.what());
        }
    } catch (const EditingSaveFailure& failure) {
        errorMessage_ = QString::fromStdString(failure.reason);
    } catch (const std::exception& error) {
        errorMessage_ = QString::fromStdString(error.what());
    }
    return false;
}

} // namespace muvelo
