// Preloaded (LD_PRELOAD) into a program a benchmark measures from outside, such as the running
// MuveloCore: a thread of its own writes the program's heap, as glibc's allocator counts it, and how
// many blocks it has asked the allocator for so far, to the file MUVELO_HEAP_PROBE_FILE names. The
// file holds one line, "<in use> <held> <allocations> <line>": in use, the bytes live blocks take
// (every arena and the blocks mapped on their own); held, what the allocator has taken from the
// system for them (the arenas' bytes and the mapped blocks), so that held minus in use is freed
// memory not given back; allocations, the calls to malloc, calloc, realloc and the aligned
// allocators since the program began (operator new comes through malloc); line, the line's number,
// so that a reader who wants a count taken after some moment waits for the number to move by two.
// The heap is read every MUVELO_HEAP_PROBE_INTERVAL_MS (default 250: reading it locks every arena),
// the line written every 20 ms with the latest heap figures. It is written beside the file and
// renamed over it: a reader never sees half of one.
// Without MUVELO_HEAP_PROBE_FILE it writes nothing (the count costs a store a call). It names its
// process in the environment (MUVELO_HEAP_PROBE_PROCESS), so that the program's children, which
// inherit LD_PRELOAD and the file's name, write nothing and never the same file, while the program
// started again in the same process (MuveloCore does, to set its allocator up) is probed on.

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

// Each thread counts in a slot of its own, with a plain store: a shared counter's locked add on
// every allocation would make the program's threads wait on one another, and slow what is measured.
// Threads beyond the slots share one counter.
constexpr std::size_t kSlots = 1024;
struct alignas(64) Slot {
    std::atomic<std::uint64_t> count{0};
};
Slot gSlots[kSlots];
std::atomic<std::uint64_t> gShared{0};
std::atomic<std::size_t> gNextSlot{0};
// Set once a thread has taken its slot; -1 for a thread that found none left.
__attribute__((tls_model("initial-exec"))) thread_local std::ptrdiff_t tSlot = 0;

inline void counted() {
    std::ptrdiff_t slot = tSlot;
    if (slot == 0) {
        const std::size_t taken = gNextSlot.fetch_add(1, std::memory_order_relaxed);
        slot = tSlot = taken < kSlots ? static_cast<std::ptrdiff_t>(taken) + 1 : -1;
    }
    if (slot < 0) {
        gShared.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::atomic<std::uint64_t>& count = gSlots[slot - 1].count;
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::uint64_t allocations() {
    std::uint64_t total = gShared.load(std::memory_order_relaxed);
    const std::size_t used = std::min(gNextSlot.load(std::memory_order_relaxed), kSlots);
    for (std::size_t i = 0; i < used; ++i) total += gSlots[i].count.load(std::memory_order_relaxed);
    return total;
}

struct Probe {
    std::string file, staging;
    long heapEveryMilliseconds = 250;
};

void writeLine(const Probe& probe, unsigned long long inUse, unsigned long long held, unsigned long long line) {
    FILE* out = std::fopen(probe.staging.c_str(), "w");
    if (!out) return;
    const bool written =
        std::fprintf(out, "%llu %llu %llu %llu\n", inUse, held, static_cast<unsigned long long>(allocations()), line) > 0;
    if (std::fclose(out) == 0 && written) std::rename(probe.staging.c_str(), probe.file.c_str());
}

void* run(void* argument) {
    const Probe& probe = *static_cast<const Probe*>(argument);
    constexpr long lineEveryMilliseconds = 20;
    const timespec interval{0, lineEveryMilliseconds * 1000000};
    unsigned long long inUse = 0, held = 0;
    long sinceHeap = probe.heapEveryMilliseconds;
    for (unsigned long long line = 1;; ++line) {
        if (sinceHeap >= probe.heapEveryMilliseconds) {
            const struct mallinfo2 info = ::mallinfo2();
            inUse = info.uordblks + info.hblkhd;
            held = info.arena + info.hblkhd;
            sinceHeap = 0;
        }
        writeLine(probe, inUse, held, line);
        ::nanosleep(&interval, nullptr);
        sinceHeap += lineEveryMilliseconds;
    }
    return nullptr;
}

__attribute__((constructor)) void startProbe() {
    const char* file = std::getenv("MUVELO_HEAP_PROBE_FILE");
    if (!file || !*file) return;
    if (const char* owner = std::getenv("MUVELO_HEAP_PROBE_PROCESS"); owner && std::atol(owner) != ::getpid()) return;
    auto* probe = new Probe;
    probe->file = file;
    probe->staging = probe->file + ".next";
    if (const char* interval = std::getenv("MUVELO_HEAP_PROBE_INTERVAL_MS"); interval && std::atol(interval) > 0)
        probe->heapEveryMilliseconds = std::atol(interval);
    // The program's own process may start its program again (exec) and be probed on; a child is not.
    const std::string self = std::to_string(::getpid());
    ::setenv("MUVELO_HEAP_PROBE_PROCESS", self.c_str(), 1);
    // The thread starts with every signal blocked: a signal meant for the program (SIGTERM, SIGINT,
    // which it may take on a thread or descriptor of its own) never lands on the probe's thread.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, run, probe) == 0) {
        ::pthread_setname_np(thread, "heap-probe");
        ::pthread_detach(thread);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

// The allocator's entry points, counted and handed to glibc's own. free and its kin are glibc's as
// they are: every block still comes from its allocator.
extern "C" {

void* malloc(std::size_t size) {
    counted();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    counted();
    return __libc_realloc(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    counted();
    return __libc_realloc(block, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    counted();
    void* made = __libc_memalign(alignment, size);
    if (!made && size != 0) return ENOMEM;
    *block = made;
    return 0;
}

void* valloc(std::size_t size) {
    counted();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
    counted();
    return __libc_pvalloc(size);
}

} // extern "C"
