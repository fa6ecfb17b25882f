#pragma once

// How other pages open the proxy sheet: for a new entry, or for the stored entry of an id. It makes
// the sheet's model and hands it to the sheet, which is window-modal over `parent`, goes away when it
// closes, and saves through `services`, which outlive it, as do the protocol `sections` when given.
// Key files are chosen in the open panel and read on `background`.

#include "app/proxies/ProxyFormSection.h"
#include "app/proxies/ProxyFormState.h"

#include <asio/any_io_executor.hpp>

class QWidget;

namespace muvelo {

class ProxyFormView;

class ProxyFormPresenter {
public:
    ProxyFormPresenter(ProxyFormServices& services, asio::any_io_executor background, ProxyFormSections* sections = nullptr,
                       ProxyFormHostKeyTrust* trust = nullptr)
        : services_(services), background_(std::move(background)), sections_(sections), trust_(trust) {}

    ProxyFormView* presentAdd(QWidget* parent);
    ProxyFormView* presentEdit(const ProxyPageEntry& entry, QWidget* parent);
    // None when no proxy server or direct entry has that id.
    ProxyFormView* presentEdit(const UUID& id, QWidget* parent);

private:
    ProxyFormView* present(ProxyFormState::Mode mode, QWidget* parent);
    ProxyFormServices& services_;
    asio::any_io_executor background_;
    ProxyFormSections* sections_;
    ProxyFormHostKeyTrust* trust_;
};

} // namespace muvelo
