/*
 * Keeps one numbered session and its serving flag under a mutex and reports to a single listener.
 * The number that begin returns is the caller's claim on the session: later calls pass it back and
 * are refused once another begin or an end has intervened. begin and end both clear the flag, so
 * it is true only while a session is live, which is why isServing tests nothing else.
 */
#include "extension/identity/ProxyServingGate.h"

namespace muvelo {

// Listener calls happen after the lock is released, so a listener may call back into the gate.

std::uint64_t ProxyServingGate::begin() {
    std::shared_ptr<const Listener> notify;
    std::uint64_t session;
    {
        std::lock_guard lock(mutex_);
        bool wasServing = state_.serving;
        state_.session += 1;
        state_.live = true;
        state_.serving = false;
        session = state_.session;
        // The copied pointer keeps the listener alive for the call below, even if clearListener
        // runs in between.
        if (wasServing) notify = state_.listener;
    }
    if (notify) (*notify)(false);
    return session;
}

bool ProxyServingGate::markServing(std::uint64_t session) {
    std::shared_ptr<const Listener> notify;
    {
        std::lock_guard lock(mutex_);
        if (!state_.live || state_.session != session) return false;
        bool wasServing = state_.serving;
        state_.serving = true;
        if (!wasServing) notify = state_.listener;
    }
    if (notify) (*notify)(true);
    return true;
}

std::optional<std::uint64_t> ProxyServingGate::end() {
    std::shared_ptr<const Listener> notify;
    std::uint64_t session;
    {
        std::lock_guard lock(mutex_);
        if (!state_.live) return std::nullopt;
        state_.live = false;
        state_.serving = false;
        session = state_.session;
        // Taken whether or not the session ever served, so the listener can hear false without an
        // earlier true.
        notify = state_.listener;
    }
    if (notify) (*notify)(false);
    return session;
}

void ProxyServingGate::setListener(Listener listener) {
    auto held = std::make_shared<const Listener>(std::move(listener));
    std::lock_guard lock(mutex_);
    state_.listener = std::move(held);
}

void ProxyServingGate::clearListener() {
    // Declared before the lock, so it is destroyed after the unlock and the listener's destructor
    // runs outside the mutex.
    std::shared_ptr<const Listener> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(state_.listener);
    state_.listener.reset();
}

std::optional<std::uint64_t> ProxyServingGate::currentSession() const {
    std::lock_guard lock(mutex_);
    if (!state_.live) return std::nullopt;
    return state_.session;
}

bool ProxyServingGate::isCurrent(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return state_.live && state_.session == session;
}

bool ProxyServingGate::whileCurrent(std::uint64_t session, const std::function<void()>& act) const {
    std::lock_guard lock(mutex_);
    if (!state_.live || state_.session != session) return false;
    // The mutex is not recursive: a call from act to a method of this gate would deadlock.
    act();
    return true;
}

bool ProxyServingGate::servesSession(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return state_.live && state_.session == session && state_.serving;
}

bool ProxyServingGate::isServing() const {
    std::lock_guard lock(mutex_);
    return state_.serving;
}

} // namespace muvelo
