/*
 * Opens the host key confirmation for a save and reports the user's decision through a callback,
 * at most once.
 */
#include "app/proxies/SSHHostKeyTrustSheet.h"

#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"

#include <memory>

namespace muvelo {

// Returns at once; the answer comes later. Both handlers share one callback.
void SSHHostKeyTrustSheet::present(QWidget* parent, const ProxyFormHostKeyCheck& fetched, std::function<void(bool trusted)> answered) {
    auto* sheet = new SSHHostKeyConfirmation(fetched.key, SSHHostKeyConfirmation::Purpose::save, false, AppLanguage::currentChoice(), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setObjectName("ssh.hostKeyConfirmation");
    // Trusting accepts the sheet and then announces it; every other way out rejects it.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(answered));
    QObject::connect(sheet, &SSHHostKeyConfirmation::trusted, sheet, [answer] {
        // Emptying the shared callback before calling it means a later signal finds nothing left
        // to call.
        if (auto once = std::exchange(*answer, nullptr)) once(true);
    });
    QObject::connect(sheet, &QDialog::rejected, sheet, [answer] {
        if (auto once = std::exchange(*answer, nullptr)) once(false);
    });
    sheet->open();
}

} // namespace muvelo
