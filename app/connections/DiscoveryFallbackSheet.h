#pragma once

// The sheet in which the user picks what Discovery does with the traffic of apps that have no rule:
// pass it directly, block it, or send it through a chosen proxy. The choice takes effect only after a
// confirmation that warns about Discovery.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "platform/foundation/UUID.h"
#include "shared/model/DiscoveryFallbackKind.h"
#endif

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace muvelo {

// The sheet's own state: the proxies offered, the selected kind and the selected proxy.
struct DiscoveryFallbackChoice {
    struct Proxy {
        UUID id;
        std::string name;
        friend bool operator==(const Proxy&, const Proxy&) = default;
    };

    std::vector<Proxy> proxies;
    DiscoveryFallbackKind kind = DiscoveryFallbackKind::block;
    std::optional<UUID> selectedProxyID;

    // The state the sheet opens with: the initial kind (a proxy when none, a block when a proxy cannot be
    // offered) and the initial proxy when it is still offered, else the first offered one.
    static DiscoveryFallbackChoice opening(std::vector<Proxy> proxies, std::optional<DiscoveryFallbackKind> initialKind,
                                           std::optional<UUID> initialProxyID);

    bool offersProxies() const noexcept { return !proxies.empty(); }
    bool isOffered(const std::optional<UUID>& id) const;
    // A proxy cannot be picked while none is offered.
    void select(DiscoveryFallbackKind selected);
    bool canConfirm() const;
    // What a confirmed sheet hands on: the kind, and the proxy only with the proxy kind.
    std::optional<UUID> confirmedProxyID() const;
};

class DiscoveryFallbackSheet : public QDialog {
    Q_OBJECT
public:
    // Asks whether to start after the warning about Discovery; false leaves the sheet open as it was.
    class Confirmation {
    public:
        virtual ~Confirmation() = default;
        virtual bool confirmStart(QWidget* parent) = 0;
    };
    // The platform's alert.
    class AlertConfirmation final : public Confirmation {
    public:
        bool confirmStart(QWidget* parent) override;
    };

    static constexpr int leastWidth = 460;

    DiscoveryFallbackSheet(std::vector<DiscoveryFallbackChoice::Proxy> proxies, std::optional<DiscoveryFallbackKind> initialKind,
                           std::optional<UUID> initialProxyID, Confirmation& confirmation, QWidget* parent = nullptr);

    const DiscoveryFallbackChoice& choice() const noexcept { return choice_; }
    // The option rows' tap and the picker, as the user works them.
    void selectKind(DiscoveryFallbackKind kind);
    // 0 is "Select proxy…", then the offered proxies in order.
    void pickProxy(int index);
    QPushButton* confirmButton() const noexcept { return confirm_; }
    QWidget* optionRow(DiscoveryFallbackKind kind) const;
    QComboBox* proxyPicker() const noexcept { return picker_; }
    // Confirm: asks, then hands the choice on and closes.
    void confirmChoice();
    // Cancel: hands on and closes.
    void cancelChoice();

    // Escape and the window's close button cancel too.
    void reject() override { cancelChoice(); }

signals:
    void confirmed(DiscoveryFallbackKind kind, std::optional<UUID> proxyID);
    void cancelled();

private:
    void refresh();

    DiscoveryFallbackChoice choice_;
    Confirmation& confirmation_;
    QWidget* rows_[3] = {nullptr, nullptr, nullptr};
    QRadioButton* marks_[3] = {nullptr, nullptr, nullptr};
    QComboBox* picker_ = nullptr;
    QPushButton* confirm_ = nullptr;
    bool finished_ = false;
};

} // namespace muvelo
