#pragma once

// The errors of the HTTP/2 client, and the outcome of a CONNECT request (over HTTP/2 or HTTP/3) that
// did not succeed.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

struct HTTP2ErrorCode {
    uint32_t rawValue = 0;

    static constexpr uint32_t noError = 0x0, protocolError = 0x1, internalError = 0x2, flowControlError = 0x3,
                              settingsTimeout = 0x4, streamClosed = 0x5, frameSizeError = 0x6,
                              refusedStream = 0x7, cancel = 0x8, compressionError = 0x9, connectError = 0xa,
                              enhanceYourCalm = 0xb, inadequateSecurity = 0xc, http11Required = 0xd;

    // The protocol's name for 0x0 to 0xd, else "0x" and the value in lower-case hexadecimal.
    std::string name() const;
    friend bool operator==(const HTTP2ErrorCode&, const HTTP2ErrorCode&) = default;
};

class HTTP2Error : public Error {
public:
    enum class Case {
        connectionError,
        streamReset,
        goAway,
        alpnNotH2,
        settingsTimeout,
        connectionClosed,
        noStreamAvailable,
        connectUDPUnsupported
    };

    static HTTP2Error connectionError(uint32_t code, std::string text);
    static HTTP2Error streamReset(uint32_t code);
    static HTTP2Error goAway(uint32_t code, std::string debugText);
    static HTTP2Error alpnNotH2(std::optional<std::string> protocol);
    static HTTP2Error settingsTimeout();
    static HTTP2Error connectionClosed();
    static HTTP2Error noStreamAvailable();
    static HTTP2Error connectUDPUnsupported();

    Case kind() const noexcept { return case_; }
    HTTP2ErrorCode code() const noexcept { return code_; }
    // The message of connectionError, the debug text of goAway, the protocol of alpnNotH2.
    const std::string& detail() const noexcept { return detail_; }
    const std::string& text() const noexcept { return description(); }

    friend bool operator==(const HTTP2Error& a, const HTTP2Error& b) {
        return a.case_ == b.case_ && a.code_ == b.code_ && a.detail_ == b.detail_ && a.hasDetail_ == b.hasDetail_;
    }

private:
    HTTP2Error(Case kind, uint32_t code, std::string detail, bool hasDetail, std::string text);

    Case case_;
    HTTP2ErrorCode code_;
    std::string detail_;
    bool hasDetail_;
};

class HTTP2ConnectError : public Error {
public:
    enum class Case { authenticationRequired, authenticationFailed, refused, malformedResponse, timedOut };

    static HTTP2ConnectError authenticationRequired(int status);
    static HTTP2ConnectError authenticationFailed(int status);
    static HTTP2ConnectError refused(int status);
    static HTTP2ConnectError malformedResponse();
    static HTTP2ConnectError timedOut();

    Case kind() const noexcept { return case_; }
    int status() const noexcept { return status_; }

    friend bool operator==(const HTTP2ConnectError& a, const HTTP2ConnectError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_;
    }

private:
    HTTP2ConnectError(Case kind, int status);

    Case case_;
    int status_;
};

} // namespace muvelo
