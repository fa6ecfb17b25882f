#pragma once

// Whether MuveloCore answers what the app asks it on its control socket. A question it answers from
// what it holds (a ping, its statistics, its events) that goes unanswered within its limit makes it
// silent at once; any answer at all ends that, and so does the end of its connection (its process
// is gone, which is another story than silence). The window, the tray and the menu say so while it
// lasts. Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "platform/foundation/Date.h"
#include "shared/ipc/IPCMessageType.h"
#endif

#include <QObject>

#include <optional>

namespace muvelo {

class CoreResponsiveness : public QObject {
    Q_OBJECT
public:
    bool silent() const noexcept { return silentSince_.has_value(); }
    // When the first question of this silence went unanswered.
    const std::optional<Date>& silentSince() const noexcept { return silentSince_; }

    // MuveloCore answered a question of the app's (whatever it said).
    void noteAnswered();
    // A question of kind `type` went unanswered within its limit at `at`. Only those MuveloCore answers
    // from what it holds count: a test or a push may take it longer than its limit while it is well.
    void noteUnanswered(IPCMessageType type, Date at);
    // Its connection ended: what is gone is not silent.
    void noteGone();

    // Whether MuveloCore answers a question of this kind at once, without work that may outlast a limit.
    static bool answeredPromptly(IPCMessageType type);

signals:
    void silentChanged();

private:
    std::optional<Date> silentSince_;
};

} // namespace muvelo
