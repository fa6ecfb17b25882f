#pragma once

// What the diagnostics collector gathers when a capture stops. Each section provider returns its
// text (possibly empty: an empty section is left out of the report) and never fails; the activity and
// look-back providers return no text when their log could not be read. The collector calls them on the
// main thread one at a time, in the order they stand here.

#include "app/diagnostics/Redaction.h"
#include "platform/foundation/Date.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ActivityLookBackSection {
    double span = 1800; // seconds before the capture start that the text covers
    std::optional<std::string> text;
};

struct DiagnosticProviders {
    std::function<std::vector<ProxyRedactionInput>()> proxyInputs;
    std::function<std::string()> snapshot;
    std::function<std::string()> storage;
    std::function<asio::awaitable<std::string>()> environment;
    std::function<asio::awaitable<std::string>()> networkSoftware;
    std::function<asio::awaitable<std::string>()> proxyProbe;
    std::function<asio::awaitable<std::string>()> crashReports;
    std::function<ActivityLookBackSection(Date from)> activity;
    std::function<asio::awaitable<std::optional<std::string>>(Date captureStart)> lookBack;
    std::function<std::string()> outputDirectory;
};

} // namespace muvelo
