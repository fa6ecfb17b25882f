/*
 * Makes the seven protocol sections over one shared ProxyFormState, so that ProxyFormView can
 * place their widgets and show those that apply to the chosen type.
 */
#include "app/proxyeditor/ProtocolFormSections.h"

#include "app/proxyeditor/CompanionFormSections.h"
#include "app/proxyeditor/HTTP2FormSection.h"
#include "app/proxyeditor/QUICFormSections.h"

namespace muvelo {

std::vector<std::unique_ptr<ProxyFormSection>> ProtocolFormSections::make(ProxyFormState& state) {
    // The order of the pushes is the order on screen, because the sheet adds the widgets in vector
    // order. All sections exist at once, whichever type is chosen.
    std::vector<std::unique_ptr<ProxyFormSection>> sections;
    // The stream transport and REALITY come first, the SSH section after AnyTLS.
    sections.push_back(std::make_unique<Hysteria2FormSection>(state));
    sections.push_back(std::make_unique<TUICFormSection>(state));
    sections.push_back(std::make_unique<MASQUEFormSection>(state));
    sections.push_back(std::make_unique<AnyTLSFormSection>(state));
    sections.push_back(std::make_unique<HTTP2FormSection>(state));
    sections.push_back(std::make_unique<ShadowTLSFormSection>(state));
    sections.push_back(std::make_unique<SimpleObfsFormSection>(state));
    return sections;
}

} // namespace muvelo
