#pragma once

// The display form of one latency figure (a tester result of a proxy or a direct entry): the cell's
// text, dot colour and hint, and the detail popup's note, sentence, rows and technical detail.

#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyFailure.h"
#include "app/testing/ProxyLatencyTester.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace muvelo {

struct LatencyReading {
    std::optional<std::int64_t> milliseconds;
    std::optional<std::int64_t> withHandshakeMilliseconds;
    std::optional<LatencyFailure> failure;
    // Measured on a network this computer has since left.
    bool isStale = false;

    enum class Dot { secondary, red, orange, green };
    struct Row {
        bool withHandshake;
        std::int64_t milliseconds;
        friend bool operator==(const Row&, const Row&) = default;
    };

    static LatencyReading of(const ProxyLatencyTester::LatencyResult& result, std::int64_t networkGeneration);

    QString cellText(AppLanguage::Case language) const;
    bool showsDetail() const noexcept { return failure.has_value() || isStale; }
    // A single figure is the time to the first reply, which includes the handshake.
    std::vector<Row> rows() const;
    Dot dot() const noexcept;
    QString hintText(AppLanguage::Case language) const;
    // The failure's full sentence in `language`.
    static QString message(const LatencyFailure& failure, AppLanguage::Case language);

    friend bool operator==(const LatencyReading&, const LatencyReading&) = default;
};

} // namespace muvelo
