#include "shared/ipc/IPCError.h"

#include "shared/ipc/ErrorPayload.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/json/Coding.h"

namespace muvelo {
namespace {

std::string describe(IPCError::Case errorCase, int64_t code, const std::string& message) {
    switch (errorCase) {
    case IPCError::Case::extensionError: return "Extension error (" + std::to_string(code) + "): " + message;
    case IPCError::Case::noPayload: return "Message has no payload";
    case IPCError::Case::encodingFailed: return "Failed to encode message";
    case IPCError::Case::decodingFailed: return "Failed to decode message";
    case IPCError::Case::timeout: return "IPC request timed out";
    case IPCError::Case::notConnected: return "Not connected to extension";
    case IPCError::Case::extensionNotRunning: return "System extension is not running";
    case IPCError::Case::unexpectedResponse: return "Received unexpected response type";
    case IPCError::Case::noReply: return "The extension did not answer";
    }
    return "Failed to decode message";
}

} // namespace

IPCError::IPCError(Case errorCase, int64_t code, std::string message)
    : Error(describe(errorCase, code, message)), case_(errorCase), code_(code), message_(std::move(message)) {}

IPCError::IPCError(Case errorCase) : IPCError(errorCase, 0, {}) {}

IPCError IPCError::extensionError(int64_t code, std::string message) {
    return IPCError(Case::extensionError, code, std::move(message));
}

IPCError IPCError::fromErrorReply(const IPCMessage& reply) {
    if (!reply.payload) return IPCError(Case::noPayload);
    try {
        auto payload = json::decodeJSON<ErrorPayload>(*reply.payload);
        return extensionError(payload.code, std::move(payload.message));
    } catch (const json::DecodingError&) {
        return IPCError(Case::decodingFailed);
    }
}

} // namespace muvelo
