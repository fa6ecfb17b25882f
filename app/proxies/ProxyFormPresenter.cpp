/*
 * Leads the ways of opening the proxy sheet into one step, which builds the model, gives it to a
 * new view and opens that view. An id is looked up among the proxy servers first and then among
 * the direct entries.
 */
#include "app/proxies/ProxyFormPresenter.h"

#include "app/proxies/ProxyFormView.h"

namespace muvelo {

ProxyFormView* ProxyFormPresenter::presentAdd(QWidget* parent) { return present(ProxyFormState::Mode::add(), parent); }

ProxyFormView* ProxyFormPresenter::presentEdit(const ProxyPageEntry& entry, QWidget* parent) {
    return present(ProxyFormState::Mode::edit(entry), parent);
}

ProxyFormView* ProxyFormPresenter::presentEdit(const UUID& id, QWidget* parent) {
    platform::store::ModelContext& context = services_.context();
    if (auto proxy = ProxyServerProfile::fetch(context, id)) return presentEdit(ProxyPageEntry::server(*proxy), parent);
    // Reached when no proxy server has the id. Without a match here either, no sheet opens and the
    // caller gets null.
    for (const DirectEntryProfile& entry : DirectEntryProfile::fetchAll(context)) {
        if (entry.id() == id) return presentEdit(ProxyPageEntry::direct(entry), parent);
    }
    return nullptr;
}

ProxyFormView* ProxyFormPresenter::present(ProxyFormState::Mode mode, QWidget* parent) {
    auto model = std::make_unique<ProxyFormModel>(std::move(mode), services_, background_);
    auto* view = new ProxyFormView(std::move(model), KeyFileChooser::openPanel(), sections_, parent, trust_);
    // The view deletes itself on closing, so the returned pointer is good only until then.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    view->open();
    return view;
}

} // namespace muvelo
