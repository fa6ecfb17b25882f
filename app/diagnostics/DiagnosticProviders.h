#pragma once

// What the diagnostics collector gathers when a capture stops. Each section provider returns its
// text (possibly empty: an empty section is left out of the report) and never fails; the activity and
// look-back providers return no text when their log could not be read. The collector calls them on the
// main thread one at a time, in the order they stand here.

#include "app/diagnostics/Redaction.h"
#include "platform/foundation/Date.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ActivityLookBackSection {
    double span = 1800; // seconds before the capture start that the text covers
    std::optional<std::string> text;
};

class DiagnosticProviders {
public:
    virtual ~DiagnosticProviders() = default;

    virtual std::vector<ProxyRedactionInput> proxyInputs() = 0;
    virtual std::string snapshot() = 0;
    virtual std::string storage() = 0;
    virtual asio::awaitable<std::string> environment() = 0;
    virtual asio::awaitable<std::string> networkSoftware() = 0;
    virtual asio::awaitable<std::string> proxyProbe() = 0;
    virtual asio::awaitable<std::string> crashReports() = 0;
    virtual ActivityLookBackSection activity(Date from) = 0;
    virtual asio::awaitable<std::optional<std::string>> lookBack(Date captureStart) = 0;
    // MuveloCore's own log file from `from` to `to`; none where it keeps none (or it cannot be read).
    virtual std::optional<std::string> coreLog(Date from, Date to) {
        (void)from;
        (void)to;
        return std::nullopt;
    }
    // Whether the app's own lines go to the journal (and so to the look-back and the live capture).
    virtual bool appLogsToJournal() { return true; }
    // Where they do not: the app's own log file from `from` to `to`; none when it cannot be read.
    virtual std::optional<std::string> appLog(Date from, Date to) {
        (void)from;
        (void)to;
        return std::nullopt;
    }
    // The folder the archive is written into.
    virtual std::string outputDirectory() = 0;
};

} // namespace muvelo
