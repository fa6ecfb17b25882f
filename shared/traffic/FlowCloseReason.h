#pragma once

// Why an app flow is closed, and the socket error the app then sees.

#include <optional>

namespace muvelo {

struct FlowCloseReason {
    enum class Kind { couldNotConnect, finished, upstreamBroke, aborted, refused };
    enum class ConnectFailure { timedOut, interfaceUnavailable, refused };
    enum class RelaySide { app, upstream };

    Kind kind = Kind::finished;
    ConnectFailure connectFailure = ConnectFailure::refused;  // read only for couldNotConnect

    static FlowCloseReason couldNotConnect(ConnectFailure failure) { return {Kind::couldNotConnect, failure}; }
    static FlowCloseReason finished() { return {Kind::finished}; }
    static FlowCloseReason upstreamBroke() { return {Kind::upstreamBroke}; }
    static FlowCloseReason aborted() { return {Kind::aborted}; }
    static FlowCloseReason refused() { return {Kind::refused}; }

    // The errno handed to the platform when the flow's sides are closed; none for a normal end.
    std::optional<int> posixError() const;

    friend bool operator==(const FlowCloseReason& a, const FlowCloseReason& b) {
        return a.kind == b.kind && (a.kind != Kind::couldNotConnect || a.connectFailure == b.connectFailure);
    }
};

} // namespace muvelo
