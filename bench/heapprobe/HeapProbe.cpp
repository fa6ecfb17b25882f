// Preloaded (LD_PRELOAD) into a program a benchmark measures from outside, such as the running
// MuveloCore: a thread of its own writes the program's heap, as glibc's allocator counts it, to the
// file MUVELO_HEAP_PROBE_FILE names, every MUVELO_HEAP_PROBE_INTERVAL_MS (default 250). The file holds
// one line, "<in use> <held>": in use, the bytes live blocks take (every arena and the blocks
// mapped on their own); held, what the allocator has taken from the system for them (the arenas'
// bytes and the mapped blocks), so that held minus in use is freed memory not given back. The line is
// written beside the file and renamed over it: a reader never sees half of one.
// Without MUVELO_HEAP_PROBE_FILE it does nothing. It takes the variable out of the environment, so the
// program's children, which inherit LD_PRELOAD, do nothing either and never write the same file.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Probe {
    std::string file, staging;
    long intervalMilliseconds = 250;
};

void writeFigures(const Probe& probe) {
    const struct mallinfo2 info = ::mallinfo2();
    const unsigned long long inUse = info.uordblks + info.hblkhd, held = info.arena + info.hblkhd;
    FILE* out = std::fopen(probe.staging.c_str(), "w");
    if (!out) return;
    const bool written = std::fprintf(out, "%llu %llu\n", inUse, held) > 0;
    if (std::fclose(out) == 0 && written) std::rename(probe.staging.c_str(), probe.file.c_str());
}

void* run(void* argument) {
    const Probe& probe = *static_cast<const Probe*>(argument);
    const timespec interval{probe.intervalMilliseconds / 1000, (probe.intervalMilliseconds % 1000) * 1000000};
    for (;;) {
        writeFigures(probe);
        ::nanosleep(&interval, nullptr);
    }
    return nullptr;
}

__attribute__((constructor)) void startProbe() {
    const char* file = std::getenv("MUVELO_HEAP_PROBE_FILE");
    if (!file || !*file) return;
    auto* probe = new Probe;
    probe->file = file;
    probe->staging = probe->file + ".next";
    if (const char* interval = std::getenv("MUVELO_HEAP_PROBE_INTERVAL_MS"); interval && std::atol(interval) > 0)
        probe->intervalMilliseconds = std::atol(interval);
    ::unsetenv("MUVELO_HEAP_PROBE_FILE");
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
