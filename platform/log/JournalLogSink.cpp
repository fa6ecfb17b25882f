#include "platform/log/JournalLogSink.h"

#include <sys/uio.h>

// Our source locations mean nothing to a reader of the journal.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <string>

namespace muvelo::platform::log {

namespace {

std::string_view priorityField(Level level) {
    switch (level) {
    case Level::debug: return "PRIORITY=7";
    case Level::info: return "PRIORITY=6";
    case Level::notice: return "PRIORITY=5";
    case Level::error: return "PRIORITY=3";
    case Level::fault: return "PRIORITY=2";
    }
    return "PRIORITY=5";
}

} // namespace

bool JournalLogSink::write(const Record& record) noexcept {
    constexpr std::string_view message = "MESSAGE=", identifier = "SYSLOG_IDENTIFIER=", category = "MUVELO_CATEGORY=";
    const std::string_view priority = priorityField(record.level);
    int sent = -1;
    try {
        std::string fields;
        fields.reserve(message.size() + record.text.size() + identifier.size() + record.subsystem.size() +
                       category.size() + record.category.size());
        fields.append(message).append(record.text);
        const std::size_t identifierAt = fields.size();
        fields.append(identifier).append(record.subsystem);
        const std::size_t categoryAt = fields.size();
        fields.append(category).append(record.category);

        iovec parts[4] = {
            {fields.data(), identifierAt},
            {const_cast<char*>(priority.data()), priority.size()},
            {fields.data() + identifierAt, categoryAt - identifierAt},
            {fields.data() + categoryAt, fields.size() - categoryAt},
        };
        sent = sd_journal_sendv(parts, 4);
    } catch (...) {
    }
    return sent >= 0 || fallback_.write(record);
}

} // namespace muvelo::platform::log
