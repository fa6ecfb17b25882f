/*
 * Writes finished texts to the platform logger under one category. Info and debug pass through
 * log(), which tests the level; warning, error and notice go straight to write(). errorEvent first
 * composes its line with formatEvent. The word functions above the class code turn enumeration
 * values into log wording.
 */
#include "shared/logging/PubLog.h"

#include "shared/logging/PubLogText.h"

namespace muvelo {

namespace publog {

std::string_view originText(PubLog::ResolverOrigin origin) noexcept {
    switch (origin) {
    case PubLog::ResolverOrigin::askedByApp: return "the resolver the app asked";
    case PubLog::ResolverOrigin::observed: return "a recently observed resolver";
    case PubLog::ResolverOrigin::interface: return "a DNS server of that interface";
    }
    // Reached by a value outside the enumerators, which is worded like an interface's server.
    return "a DNS server of that interface";
}

std::string_view modeWord(PubLog::Mode mode) noexcept {
    switch (mode) {
    case PubLog::Mode::proxy: return "proxy";
    case PubLog::Mode::direct: return "direct";
    case PubLog::Mode::block: return "block";
    }
    return "block";
}

} // namespace publog

const PubLog& PubLog::flow() {
    // Built on first use, thread-safe by the language, and kept until exit, so the returned
    // reference stays valid.
    static const PubLog instance("flow");
    return instance;
}

const PubLog& PubLog::proxy() {
    static const PubLog instance("proxy");
    return instance;
}

const PubLog& PubLog::ipc() {
    static const PubLog instance("ipc");
    return instance;
}

const PubLog& PubLog::lifecycle() {
    static const PubLog instance("lifecycle");
    return instance;
}

const PubLog& PubLog::filter() {
    static const PubLog instance("filter");
    return instance;
}

std::string PubLog::formatEvent(std::string_view name, std::string_view detail) {
    std::string text;
    // The 9 is "[event=" (7) plus "] " (2); an empty detail needs one less.
    text.reserve(9 + name.size() + detail.size());
    text.append("[event=").append(name);
    if (detail.empty())
        text.push_back(']');
    else
        text.append("] ").append(detail);
    return text;
}

// The logger tests the level once more itself, as the platform's does.
void PubLog::write(LogLevel level, std::string_view text) const noexcept { logger_.log(level, text); }

void PubLog::warning(std::string_view text) const noexcept { write(LogLevel::error, text); }
void PubLog::error(std::string_view text) const noexcept { write(LogLevel::error, text); }
void PubLog::notice(std::string_view text) const noexcept { write(LogLevel::notice, text); }

void PubLog::errorEvent(std::string_view name, std::string_view detail) const noexcept {
    // Composing can fail on allocation, and an exception leaving a noexcept member would end the
    // process.
    try {
        write(LogLevel::error, formatEvent(name, detail));
    } catch (...) {
    }
}

void PubLog::log(std::string_view text, LogLevel type) const noexcept {
    // This is the gate for info and debug; write() makes no test in this class.
    if (on(type)) write(type, text);
}

void PubLog::info(std::string_view text) const noexcept { log(text, LogLevel::info); }
void PubLog::debug(std::string_view text) const noexcept { log(text, LogLevel::debug); }

} // namespace muvelo
