#pragma once

// The configuration sheet's model: the draft being edited (name, symbol, default and its proxy), what
// the sheet shows of it, and its save through the editing service. The sheet renders it and forwards
// the user's input to it. Main actor only.

#ifndef Q_MOC_RUN
#include "app/configuration/ConfigurationDraft.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ConfigurationFormModel : public QObject {
    Q_OBJECT
public:
    // Add mode without a configuration; edit mode with the one edited.
    using Mode = std::optional<AppConfiguration>;

    // `proxies`: the outbound directory's groups followed by its proxies. The context and the editing
    // environment outlive the model.
    ConfigurationFormModel(Mode mode, std::vector<OutboundDirectory::Entry> proxies, platform::store::ModelContext& context,
                           EditingEnvironment& editing, QObject* parent = nullptr);

    const Mode& mode() const noexcept { return mode_; }
    bool isEditing() const noexcept { return mode_.has_value(); }
    const std::vector<OutboundDirectory::Entry>& proxies() const noexcept { return proxies_; }

    const ConfigurationDraft& draft() const noexcept { return draft_; }
    void setName(const std::string& name);
    void setIcon(const std::string& icon);
    void setDefaultMode(ProxyMode mode);
    void setDefaultProxy(std::optional<UUID> proxy);
    // Edit mode: the draft read again from the stored configuration. Add mode keeps the draft.
    void load();

    bool canSave() const { return !draft_.problem().has_value(); }
    // The proxy picker is shown for a proxy default; with no outbound to pick it says so instead.
    bool showsProxyPicker() const noexcept { return draft_.defaultMode == ProxyMode::proxy; }
    bool hasNoProxies() const noexcept { return proxies_.empty(); }
    // Apps without rules fully bypass Muvelo (a direct default).
    bool bypassesMuvelo() const noexcept { return draft_.defaultMode == ProxyMode::direct; }

    // Saves through the editing service; true when the sheet may close. A failure leaves its message.
    bool save();
    const QString& errorMessage() const noexcept { return errorMessage_; }

signals:
    void draftChanged();

private:
    void setDraft(ConfigurationDraft draft);

    Mode mode_;
    std::vector<OutboundDirectory::Entry> proxies_;
    platform::store::ModelContext& context_;
    EditingEnvironment& editing_;
    ConfigurationDraft draft_;
    QString errorMessage_;
};

} // namespace muvelo
