#include "platform/log/LogWriter.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::log {

namespace {

// Long enough for a sink that drops what it cannot take (each line waits at most a short while,
// and none once the sink is known to be stuck), short enough not to hold an exit for long.
constexpr auto flushDeadline = std::chrono::seconds(2);
constexpr long signalWaitMillis = 1000;
// Once woken, the writer lets a burst gather this long before it takes the lines: one wake-up per
// burst rather than one per line, whose cost the logging thread would pay.
constexpr auto gatherTime = std::chrono::milliseconds(2);
// A batch's vector past this many lines is given back once written, so a burst's memory does not
// stay with an idle process.
constexpr std::size_t keptBatchCapacity = 256;

struct QueuedLine {
    std::string_view subsystem; // a Logger's names, which live as long as the process
    std::string_view category;
    Level level;
    std::chrono::system_clock::time_point time;
    std::string text;
    std::size_t dropped = 0; // not a line: this many lines the queue could not take came here
};

// Never freed: lines are logged until the process ends, from static destructors too.
struct WriterState {
    std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable written;
    std::vector<QueuedLine> incoming;
    std::size_t incomingBytes = 0;
    std::size_t droppedSinceLastTaken = 0;
    bool running = false;
    bool writerWaiting = false;
    bool exiting = false;
    int flushing = 0; // callers waiting for the queue to be written: the writer does not linger
    // Entries taken and entries the writer is done with; read without the lock by a signal handler.
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> finished{0};
};

std::atomic<WriterState*> createdState{nullptr};

WriterState& writerState() {
    static WriterState* const instance = [] {
        auto* made = new WriterState;
        createdState.store(made, std::memory_order_release);
        return made;
    }();
    return *instance;
}

thread_local bool onWriterThread = false;

std::string dropNotice(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " line was" : " lines were") + " dropped: the log could not keep up";
}

void writeBatch(std::vector<QueuedLine>& batch, std::size_t& unreported) {
    const std::shared_ptr<LogSink> sink = currentSink();
    for (const QueuedLine& line : batch) {
        if (line.dropped > 0) {
            unreported += line.dropped;
            continue;
        }
        if (!sink) {
            ++unreported;
            continue;
        }
        if (unreported > 0) {
            try {
                const std::string notice = dropNotice(unreported);
                if (sink->write(Record{line.subsystem, "log", Level::notice, notice})) unreported = 0;
            } catch (...) {
            }
        }
        if (!sink->write(Record{line.subsystem, line.category, line.level, line.text, line.time})) ++unreported;
    }
}

void runWriter(WriterState& state) {
    onWriterThread = true;
    // Fatal faults of this thread still reach the crash handler; every other signal goes elsewhere.
    sigset_t fatal;
    sigemptyset(&fatal);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaddset(&fatal, signal);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    // Never preempts a thread it shares a CPU with when it wakes: the lines can wait for its turn.
    sched_param unused{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &unused);

    std::vector<QueuedLine> batch;
    std::size_t unreported = 0; // lines lost since the last notice got through
    for (;;) {
        {
            std::unique_lock lock(state.mutex);
            state.writerWaiting = true;
            state.queued.wait(lock, [&] { return !state.incoming.empty(); });
            state.writerWaiting = false;
            state.queued.wait_for(lock, gatherTime, [&] {
                return state.flushing > 0 || state.exiting || state.incoming.size() >= queuedLineLimit / 2 ||
                       state.incomingBytes >= queuedByteLimit / 2;
            });
            batch.swap(state.incoming);
            state.incomingBytes = 0;
        }
        writeBatch(batch, unreported);
        {
            std::lock_guard lock(state.mutex);
            state.finished.fetch_add(batch.size(), std::memory_order_release);
        }
        state.written.notify_all();
        batch.clear();
        if (batch.capacity() > keptBatchCapacity) std::vector<QueuedLine>().swap(batch);
    }
}

// Waits, with the lock held by `lock`, until every entry taken so far is written.
void awaitWritten(WriterState& state, std::unique_lock<std::mutex>& lock) {
    const std::uint64_t target = state.taken.load(std::memory_order_relaxed);
    if (state.finished.load(std::memory_order_acquire) >= target) return;
    ++state.flushing;
    state.queued.notify_one();
    state.written.wait_until(lock, std::chrono::steady_clock::now() + flushDeadline,
                             [&] { return state.finished.load(std::memory_order_acquire) >= target; });
    --state.flushing;
}

// Lines logged by static destructors that run after this are written in place.
void drainAtExit() {
    WriterState& state = writerState();
    try {
        std::unique_lock lock(state.mutex);
        state.exiting = true;
        awaitWritten(state, lock);
    } catch (...) {
    }
}

// A child of fork has no writer: it starts its own if it logs. The parent's queued lines are the
// parent's to write.
void lockForFork() { writerState().mutex.lock(); }
void unlockAfterFork() { writerState().mutex.unlock(); }
void resetInForkChild() {
    WriterState& state = writerState();
    state.incoming.clear();
    state.incomingBytes = 0;
    state.droppedSinceLastTaken = 0;
    state.running = false;
    state.writerWaiting = false;
    state.taken.store(0, std::memory_order_relaxed);
    state.finished.store(0, std::memory_order_relaxed);
    state.mutex.unlock();
}

// With the lock held. False when no thread can be made: lines are then written in place.
bool startWriter(WriterState& state) {
    static const bool registered = [] {
        pthread_atfork(lockForFork, unlockAfterFork, resetInForkChild);
        return std::atexit(drainAtExit) == 0;
    }();
    if (!registered) return false;
    // The thread inherits a mask that blocks everything: a signal meant for the process's own
    // handling thread (SIGHUP, SIGTERM) must never land on the writer.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        std::thread([&state] { runWriter(state); }).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    state.running = started;
    return started;
}

// True when the line was queued (or lost to a full queue); false when it is to be written in place.
bool enqueue(const Record& record) noexcept {
    const std::string_view text = record.text;
    WriterState& state = writerState();
    try {
        std::unique_lock lock(state.mutex);
        if (state.exiting || (!state.running && !startWriter(state))) return false;
        const std::size_t entries = state.droppedSinceLastTaken > 0 ? 2 : 1;
        if (state.incoming.size() + entries > queuedLineLimit || state.incomingBytes + text.size() > queuedByteLimit) {
            ++state.droppedSinceLastTaken;
            return true;
        }
        if (state.droppedSinceLastTaken > 0) {
            state.incoming.push_back(QueuedLine{record.subsystem, "log", Level::notice, record.time, {},
                                                state.droppedSinceLastTaken});
            state.droppedSinceLastTaken = 0;
        }
        state.incoming.push_back(QueuedLine{record.subsystem, record.category, record.level, record.time, std::string(text)});
        const bool halfTheBytes = state.incomingBytes < queuedByteLimit / 2 &&
                                  state.incomingBytes + text.size() >= queuedByteLimit / 2;
        state.incomingBytes += text.size();
        state.taken.fetch_add(entries, std::memory_order_relaxed);
        // Woken when it waits for a first line, and again when half the queue's lines or bytes are
        // taken (it may be gathering).
        const bool wake = state.writerWaiting || state.incoming.size() == queuedLineLimit / 2 || halfTheBytes;
        state.writerWaiting = false;
        lock.unlock();
        if (wake) state.queued.notify_one();
    } catch (...) {
        // Out of memory: the line is lost, as one a sink cannot take.
    }
    return true;
}

} // namespace

void flush() noexcept {
    if (onWriterThread) return;
    WriterState& state = writerState();
    try {
        std::unique_lock lock(state.mutex);
        if (state.running) awaitWritten(state, lock);
    } catch (...) {
    }
}

void awaitQueuedLinesInSignalHandler() noexcept {
    WriterState* state = createdState.load(std::memory_order_acquire);
    if (!state || onWriterThread) return;
    const std::uint64_t target = state->taken.load(std::memory_order_acquire);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (state->finished.load(std::memory_order_acquire) < target) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsedMillis = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (elapsedMillis >= signalWaitMillis) return;
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

namespace detail {

void submit(const Record& record) noexcept {
    if (record.level != Level::fault && record.text.size() <= queuedTextByteLimit && enqueue(record)) return;
    // A fault may be the process's last line: it is written before the caller goes on, after the
    // lines queued before it.
    flush();
    if (auto sink = currentSink()) sink->write(record);
}

} // namespace detail

} // namespace muvelo::platform::log
