#pragma once

// The editable value of a subscription without its link (a secret, checked on its own), its
// problems, and the texts that belong to subscription values: problem messages, interval labels,
// failure titles, messages and the step that failed, and skip reasons.

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/shell/AppLanguage.h"
#include "shared/options/OutboundInterface.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

struct SubscriptionDraft {
    std::string name;
    SubscriptionSettings settings;
    std::optional<OutboundInterface> outboundInterface;

    struct Problem {
        enum class Case { invalidFilter, intervalOutOfRange, malformedInterfaceName, emptyName, invalidAddress, malformedUserAgent };
        Case kind = Case::emptyName;
        std::string text;           // invalidFilter: the filter; malformedInterfaceName: the name
        std::int64_t interval = 0;  // intervalOutOfRange

        QString message(AppLanguage::Case language) const;
        friend bool operator==(const Problem&, const Problem&) = default;
    };

    // 0 is no automatic update.
    static constexpr std::array<std::int64_t, 9> intervalChoices{0, 1, 3, 6, 12, 24, 48, 72, 168};

    SubscriptionDraft() = default;
    explicit SubscriptionDraft(const SubscriptionProfile& profile);

    // Name, filters and User-Agent trimmed of blanks (tab and the space separators; an emptied filter
    // or User-Agent becomes none); the prefix is never trimmed, only an empty one becomes none.
    SubscriptionDraft normalized() const;
    // The first problem, in the order name, interval, filters, interface, User-Agent.
    std::optional<Problem> problem() const;
    // invalidAddress when the fetcher can make no request of the link.
    static std::optional<Problem> addressProblem(const std::string& link);
    // The kernel's rule for a name: 1 to 15 bytes, not "." or "..", no '/', ':', white space or control bytes.
    static bool isWellFormedInterfaceName(std::string_view name);
    static QString intervalLabel(std::int64_t hours, AppLanguage::Case language);

    friend bool operator==(const SubscriptionDraft&, const SubscriptionDraft&) = default;
};

// Blanks (tab and the Unicode space separators) trimmed from both ends.
std::string trimmedOfBlanks(std::string_view text);

// Which step of an update a failure stopped at: getting the list, reading it, or checking its nodes.
enum class SubscriptionUpdateStep { download, reading, checks };
SubscriptionUpdateStep updateStep(SubscriptionUpdateFailure::Reason reason);

struct SubscriptionTexts {
    SubscriptionTexts() = delete;
    static QString title(SubscriptionUpdateFailure::Reason reason, AppLanguage::Case language);
    static QString message(const SubscriptionUpdateFailure& failure, AppLanguage::Case language);
    // "Download failed", "Reading failed" or "Checks failed".
    static QString step(SubscriptionUpdateStep step, AppLanguage::Case language);
    // The step, then the title: what a row shows before the message.
    static QString headline(SubscriptionUpdateFailure::Reason reason, AppLanguage::Case language);
    static QString message(const SubscriptionSkipReason& reason, AppLanguage::Case language);
    // "Used " and the amount (with " of " and the total when one is known); none when the provider
    // reported neither upload nor download.
    static std::optional<QString> used(const SubscriptionUsage& usage, AppLanguage::Case language);
    // "Expires " and the day, abbreviated, in the language's own form.
    static QString expiry(Date date, AppLanguage::Case language);
    // Under 1024 "N B", else KB, MB, GB or TB in steps of 1024 with at most 0, 1, 2 and 2 fraction digits.
    static QString bytes(std::int64_t count);
};

} // namespace muvelo
