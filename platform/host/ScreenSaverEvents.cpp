/*
 * Keeps the screen saver's state in a flag and passes each announced change to a handler on the
 * subscriber's queue. subscribe() registers for the signal, reads the present state once and only
 * then starts the thread that serves the bus. That order matters: a change announced during the
 * read is handled afterwards and overrides the answer.
 */
#include "platform/host/ScreenSaverEvents.h"

#include "platform/system/BusConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

namespace muvelo::platform::host {

namespace {

constexpr const char* screenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";
// A screen saver answers at once or not at all.
constexpr std::uint64_t screenSaverCallTimeoutMicroseconds = 3'000'000;

} // namespace

struct ScreenSaverEvents::State {
    Handler handler;
    runtime::SerialQueue queue;
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    int stopFd = -1;
    std::thread thread;
    // Atomic because the bus thread writes it while active() may read it on another thread.
    std::atomic<bool> active{false};

    State(Handler h, runtime::SerialQueue q) : handler(std::move(h)), queue(std::move(q)) {}
    ~State() {
        // The slot goes before the bus it is registered on; members a failed subscribe() never set
        // are skipped.
        if (match) sd_bus_slot_unref(match);
        if (bus) sd_bus_flush_close_unref(bus);
        if (stopFd >= 0) ::close(stopFd);
    }

    static int onSignal(sd_bus_message* message, void* user, sd_bus_error*) {
        // sd-bus stores a "b" value in an int, hence the comparison with zero below.
        int now = 0;
        if (sd_bus_message_read(message, "b", &now) < 0) return 0;
        auto* state = static_cast<State*>(user);
        // Set before the handler is queued, so a handler that calls active() sees this change or a
        // later one.
        state->active = now != 0;
        // The task holds its own copy of the handler and does not touch the state, which may be
        // gone by the time the queue runs it.
        if (auto handler = state->handler) state->queue.async([handler, now] { handler(now != 0); });
        return 0;
    }

    // Runs on the subscribing thread before the bus thread exists, so the two never use the bus
    // together. A failed call or an unreadable reply leaves the flag false, and the subscription
    // still goes on to listen for changes.
    void readOnce() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, screenSaverName, screenSaverPath, screenSaverInterface, "GetActive", &error, &reply,
                               "") >= 0) {
            int now = 0;
            if (sd_bus_message_read(reply, "b", &now) >= 0) active = now != 0;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }

    void run() { system::serveBusUntilStopped(bus, stopFd); }
};

ScreenSaverEvents::ScreenSaverEvents(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<ScreenSaverEvents> ScreenSaverEvents::subscribe(Handler handler, runtime::SerialQueue queue,
                                                                std::optional<std::string> busAddress) {
    auto state = std::make_shared<State>(std::move(handler), std::move(queue));
    state->bus = system::openBusConnection(busAddress, system::StandardBus::session, screenSaverCallTimeoutMicroseconds);
    if (!state->bus) return nullptr;
    // Any sender and path: desktops put the interface at /ScreenSaver as well.
    if (sd_bus_match_signal(state->bus, &state->match, nullptr, nullptr, screenSaverInterface, "ActiveChanged",
                            &State::onSignal, state.get()) < 0) {
        return nullptr;
    }
    state->readOnce();
    state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopFd < 0) return nullptr;
    // The destructor joins this thread before releasing the state, which keeps the raw pointer
    // valid.
    state->thread = std::thread([raw = state.get()] { raw->run(); });
    return std::shared_ptr<ScreenSaverEvents>(new ScreenSaverEvents(std::move(state)));
}

ScreenSaverEvents::~ScreenSaverEvents() {
    const std::uint64_t one = 1;
    // Makes the stop descriptor readable, so the bus thread can leave its wait and be joined.
    [[maybe_unused]] auto written = ::write(state_->stopFd, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

bool ScreenSaverEvents::active() const { return state_->active; }

} // namespace muvelo::platform::host
