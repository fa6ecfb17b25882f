/*
 * Picks the sentence for a failed start or an extension message and has messageText look it up,
 * the English sentence itself being the key. A variable part stands as %1 in the key and is filled
 * in after the lookup, which lets one entry serve many values. Messages of two sentences are
 * looked up one sentence at a time and joined afterwards.
 */
#include "app/extension/ExtensionMessageTexts.h"

#include <cmath>
#include <string>
#include <string_view>

namespace muvelo {

namespace {

QString messageText(std::string_view key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

// Two sentences: a space after an English full stop, none after a full-width one.
QString joinedSentences(const QString& first, const QString& second) {
    if (first.endsWith(QChar(0x3002))) return first + second;
    return first + ' ' + second;
}

constexpr std::string_view restartToFinish = "Restart your computer to finish updating the system extension.";

} // namespace

QString localizedStartFailureMessage(const ExtensionStartFailure& failure, AppLanguage::Case language) {
    // A disconnect error outranks the kind: even a start that timed out is reported with the
    // error's own description when there is one.
    if (failure.disconnectError) {
        return messageText("The proxy could not start: %1", language).arg(QString::fromStdString(failure.disconnectError->description));
    }
    if (const auto* timedOut = std::get_if<ExtensionStartFailure::TimedOut>(&failure.kind)) {
        // Rounded to whole seconds, so 29.6 reads as 30.
        const QString first =
            messageText("The proxy did not respond within %1 seconds.", language).arg(static_cast<qlonglong>(std::llround(timedOut->after)));
        // The advice to retry is given only when no failed start came before. After one, the
        // pending reboot alone decides whether a second sentence follows.
        if (!failure.followsFailedStart) return joinedSentences(first, messageText("Try again in a moment.", language));
        if (failure.isReplacementPendingReboot) return joinedSentences(first, messageText(restartToFinish, language));
        return first;
    }
    if (std::holds_alternative<ExtensionStartFailure::ConfigurationUnreadable>(failure.kind) ||
        std::holds_alternative<ExtensionStartFailure::ConfigurationRefused>(failure.kind)) {
        // userMessage() supplies the key here, so its wording has to agree with the catalogue's.
        return messageText(failure.userMessage(), language);
    }
    if (failure.isReplacementPendingReboot) {
        return joinedSentences(messageText("The proxy could not start.", language), messageText(restartToFinish, language));
    }
    return messageText("The proxy could not start.", language);
}

QString localizedExtensionMessage(const std::string& message, AppLanguage::Case language) {
    // The app's own beginnings; what follows is the cause in the words it came in (MuveloCore's, the system's).
    static constexpr std::string_view leads[] = {
        "Failed to start proxy: ",
        "MuveloCore could not start: ",
        "MuveloCore cannot be started: ",
        "MuveloCore ended as it started; its log is ",
        // The system host's install: what follows is the command to run as root.
        "This computer does not run systemd, so the system host cannot run as a service. Run this as root instead: ",
        "pkexec is not installed, so Muvelo cannot ask for the administrator's password. Run this as root instead: ",
    };
    for (const std::string_view lead : leads) {
        // "Failed to start proxy: no route" is looked up as "Failed to start proxy: %1", and "no
        // route" is put in afterwards. No lead is the beginning of another, so their order does
        // not matter.
        if (!message.starts_with(lead)) continue;
        return messageText(std::string(lead) + "%1", language).arg(QString::fromStdString(message.substr(lead.size())));
    }
    return messageText(message, language);
}

} // namespace muvelo
