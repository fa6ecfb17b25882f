#pragma once

// How a request over the message channel fails, with fixed texts that are not localised.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

struct IPCMessage;

class IPCError : public Error {
public:
    enum class Case {
        extensionError,
        noPayload,
        encodingFailed,
        decodingFailed,
        timeout,
        notConnected,
        extensionNotRunning,
        unexpectedResponse,
        noReply,
    };

    // A case without values; extensionError() makes the one that carries them.
    explicit IPCError(Case errorCase);
    static IPCError extensionError(int64_t code, std::string message);

    // What the app reports for a reply of type `error`: the extension's code and message, noPayload when
    // the reply carries none, decodingFailed when its payload is no ErrorPayload.
    static IPCError fromErrorReply(const IPCMessage& reply);

    Case errorCase() const noexcept { return case_; }
    // Set for extensionError only.
    int64_t code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const IPCError& a, const IPCError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    IPCError(Case errorCase, int64_t code, std::string message);

    Case case_;
    int64_t code_ = 0;
    std::string message_;
};

} // namespace muvelo
