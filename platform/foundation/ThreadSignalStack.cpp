#include "platform/foundation/ThreadSignalStack.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace muvelo::platform {

namespace {

// Enough for the crash writer's unwinding and its few buffers; the pages are only touched by a signal.
constexpr std::size_t signalStackSize = 64 * 1024;

struct OwnSignalStack {
    void* mapping = nullptr;
    std::size_t length = 0;

    ~OwnSignalStack() {
        if (mapping == nullptr) return;
        // Off before the memory goes: a signal in between would otherwise run on unmapped pages.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapping, length);
    }
};

} // namespace

void giveThreadSignalStack() {
    thread_local OwnSignalStack own;
    if (own.mapping != nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A guard page below: an overflow of the signal stack itself faults instead of writing past it.
    const std::size_t length = signalStackSize + page;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = signalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, length);
        return;
    }
    own.mapping = mapping;
    own.length = length;
}

} // namespace muvelo::platform
