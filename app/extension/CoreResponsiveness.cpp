/*
 * Holds one silence at a time as the moment of its first unanswered question, and emits
 * silentChanged only when that moment is set or cleared, so repeated reports of the same kind
 * change nothing.
 */
#include "app/extension/CoreResponsiveness.h"

#include "app/shell/AppLog.h"

namespace muvelo {

void CoreResponsiveness::noteAnswered() {
    if (!silentSince_) return;
    silentSince_.reset();
    AppLog::extension().info("MuveloCore answers again");
    emit silentChanged();
}

void CoreResponsiveness::noteUnanswered(IPCMessageType type, Date at) {
    // Unanswered at 10 s and again at 15 s, the silence still counts from 10 s.
    if (silentSince_ || !answeredPromptly(type)) return;
    silentSince_ = at;
    AppLog::extension().error("MuveloCore did not answer " + std::string(rawValue(type)) + " in time: shown as not responding");
    emit silentChanged();
}

void CoreResponsiveness::noteGone() {
    if (!silentSince_) return;
    silentSince_.reset();
    emit silentChanged();
}

bool CoreResponsiveness::answeredPromptly(IPCMessageType type) {
    switch (type) {
    case IPCMessageType::ping:
    case IPCMessageType::getStats:
    case IPCMessageType::getExtensionEvents:
    case IPCMessageType::getTrafficLive:
    case IPCMessageType::getLastStopReason: return true;
    default: return false;
    }
}

} // namespace muvelo
