/*
 * Turns logind's PrepareForSleep signal into two handler calls on the subscriber's queue, and
 * holds the descriptor that keeps a sleep waiting. subscribe() opens the bus, matches the signal,
 * takes the first inhibitor and then starts a thread that serves the bus until the destructor
 * joins it. Sleeps are numbered: the `allow` given to the subscriber closes the inhibitor only
 * while its own number is current. A wake moves the number on, takes a new inhibitor and then
 * reports the wake.
 */
#include "platform/host/PowerEvents.h"

#include "platform/system/BusConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace muvelo::platform::host {

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
// Calls to logind are answered at once or not at all.
constexpr std::uint64_t powerCallTimeoutMicroseconds = 5'000'000;

// A delay inhibitor for sleep: the descriptor whose closing lets the sleep go ahead; -1 when refused.
int powerTakeInhibitor(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    int r = sd_bus_call_method(bus, logindName, logindPath, logindManager, "Inhibit", &error, &reply, "ssss", "sleep",
                               "Muvelo", "Muvelo lets go of network-scoped state around a sleep", "delay");
    if (r >= 0) {
        int received = -1;
        // The descriptor belongs to the reply: keep a copy of our own.
        if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
    // Freeing the reply closes the descriptor it carries; the duplicate made above stays open.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return fd;
}

} // namespace

// Held by a shared_ptr so that an `allow` can refer to it weakly: called after the subscription is
// gone, it finds no state and does nothing.
struct PowerEvents::State : std::enable_shared_from_this<PowerEvents::State> {
    Handlers handlers;
    runtime::SerialQueue queue;
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    int stopFd = -1;
    std::thread thread;

    std::mutex lock;  // guards the two below
    int inhibitor = -1;
    std::uint64_t sleeps = 0;  // which sleep an `allow` belongs to

    State(Handlers h, runtime::SerialQueue q) : handlers(std::move(h)), queue(std::move(q)) {}

    ~State() {
        // The slot goes before the bus it is registered on. A subscription that failed half way
        // ends here too, so each member is tested first.
        if (match) sd_bus_slot_unref(match);
        if (bus) sd_bus_flush_close_unref(bus);
        if (stopFd >= 0) ::close(stopFd);
        if (inhibitor >= 0) ::close(inhibitor);
    }

    void release(std::uint64_t sleep) {
        int fd = -1;
        {
            std::lock_guard guard(lock);
            // If sleep 3 was announced and the wake has raised `sleeps` to 4, an `allow` kept from
            // sleep 3 returns here and leaves the new inhibitor alone.
            if (sleep != sleeps) return;
            // Taken out under the lock, so a second `allow` for the same sleep finds -1 and closes
            // nothing.
            fd = std::exchange(inhibitor, -1);
        }
        if (fd >= 0) ::close(fd);
    }

    // On the bus thread.
    void prepareForSleep(bool sleeping) {
        if (sleeping) {
            std::uint64_t sleep = 0;
            {
                std::lock_guard guard(lock);
                sleep = ++sleeps;
            }
            std::weak_ptr<State> weak = weak_from_this();
            auto allow = [weak, sleep] {
                if (auto state = weak.lock()) state->release(sleep);
            };
            auto willSleep = handlers.willSleep;
            // With nobody to ask, the inhibitor is let go at once; otherwise the sleep would wait
            // out logind's limit.
            if (!willSleep) {
                allow();
                return;
            }
            queue.async([willSleep, allow] { willSleep(allow); });
            return;
        }
        int old = -1;
        {
            std::lock_guard guard(lock);
            ++sleeps;  // an allow that comes late belongs to no sleep any more
            // Still open when the subscriber never allowed this sleep.
            old = std::exchange(inhibitor, -1);
        }
        if (old >= 0) ::close(old);
        // Asked without the lock, so an `allow` on another thread does not wait for logind's
        // answer. A refusal stores -1, and the next sleep is then not delayed.
        const int fresh = powerTakeInhibitor(bus);
        {
            std::lock_guard guard(lock);
            inhibitor = fresh;
        }
        if (auto didWake = handlers.didWake) queue.async(didWake);
    }

    static int onSignal(sd_bus_message* message, void* user, sd_bus_error*) {
        // sd-bus writes a "b" value as an int, so a C++ bool would be too small here.
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        static_cast<State*>(user)->prepareForSleep(sleeping != 0);
        return 0;
    }

    void run() { system::serveBusUntilStopped(bus, stopFd); }
};

PowerEvents::PowerEvents(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<PowerEvents> PowerEvents::subscribe(Handlers handlers, runtime::SerialQueue queue,
                                                    std::optional<std::string> busAddress) {
    auto state = std::make_shared<State>(std::move(handlers), std::move(queue));
    state->bus = system::openBusConnection(busAddress, system::StandardBus::system, powerCallTimeoutMicroseconds);
    if (!state->bus) return nullptr;
    if (sd_bus_match_signal(state->bus, &state->match, logindName, logindPath, logindManager, "PrepareForSleep",
                            &State::onSignal, state.get()) < 0) {
        return nullptr;
    }
    state->inhibitor = powerTakeInhibitor(state->bus);
    // An early return needs no cleanup of its own: the state's destructor releases what was opened
    // so far.
    if (state->inhibitor < 0) return nullptr;
    state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopFd < 0) return nullptr;
    // The raw pointer stays valid because the destructor joins the thread before it lets go of the
    // state.
    state->thread = std::thread([raw = state.get()] { raw->run(); });
    return std::shared_ptr<PowerEvents>(new PowerEvents(std::move(state)));
}

PowerEvents::~PowerEvents() {
    const std::uint64_t one = 1;
    // Makes the descriptor given to the bus thread readable, which is its sign to stop.
    [[maybe_unused]] auto written = ::write(state_->stopFd, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
    // The inhibitor is closed with the state, once no late `allow` holds it.
}

} // namespace muvelo::platform::host
