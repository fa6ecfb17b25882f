#pragma once

// A protocol's own section of the proxy sheet (stream transport, REALITY, Hysteria2, TUIC, MASQUE,
// AnyTLS, SSH, HTTP/2, ShadowTLS, simple-obfs): the sheet shows it while it applies to the state, in
// the order the sections were handed, between the credentials and the TLS options, and asks it to
// show the state again after every change. A section writes its fields into the state it was made
// with and calls the state's `changed()`.

#include "app/proxies/ProxyFormState.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace muvelo {

class ProxyFormSection {
public:
    virtual ~ProxyFormSection() = default;
    virtual bool appliesTo(const ProxyFormState& state) const = 0;
    // The section's widget; the sheet takes it into its form.
    virtual QWidget* widget() = 0;
    // `problem`: the current draft's first problem, for the section to show when it is one of its own.
    virtual void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) = 0;
};

// The sheet in which the user trusts a fetched SSH host key, or does not; `answered` runs once.
class ProxyFormHostKeyTrust {
public:
    virtual ~ProxyFormHostKeyTrust() = default;
    virtual void present(QWidget* parent, const ProxyFormHostKeyCheck& fetched, std::function<void(bool trusted)> answered) = 0;
};

// What makes a sheet's protocol sections over the state of the sheet's model, in the order they are shown.
class ProxyFormSections {
public:
    virtual ~ProxyFormSections() = default;
    virtual std::vector<std::unique_ptr<ProxyFormSection>> make(ProxyFormState& state) = 0;
};

} // namespace muvelo
