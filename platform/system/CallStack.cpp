/*
 * Describes the calling thread's return addresses as text and tells whether that thread is the
 * main one. Offsets from an image's base stay comparable between runs that load the image at
 * different addresses.
 */
#include "platform/system/CallStack.h"

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace muvelo::platform::system {

namespace {

std::string lowerHex(std::uintptr_t value) {
    // Two digits for each byte and the terminator, 17 characters for an 8-byte address.
    char text[2 * sizeof value + 1];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string describedFrame(void* address) {
    if (address == nullptr) return "?";
    const auto raw = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info {};
    if (::dladdr(address, &info) != 0) {
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        if (base != 0 && base <= raw) {
            std::string image = "?";
            if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
                image = info.dli_fname;
                if (const auto slash = image.find_last_of('/'); slash != std::string::npos) image.erase(0, slash + 1);
            }
            // With base 0x7000 and address 0x7a2c in /usr/lib/libx.so, this gives "libx.so+0xa2c".
            std::string text = image + "+0x" + lowerHex(raw - base);
            if (info.dli_sname != nullptr && info.dli_sname[0] != '\0') text += std::string(" ") + info.dli_sname;
            return text;
        }
    }
    return "0x" + lowerHex(raw);
}

} // namespace

std::vector<std::string> describedCallStack(std::size_t maxFrames) {
    // The extra slot holds this function's own frame, which the loop skips by starting at 1.
    std::vector<void*> addresses(maxFrames + 1);
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<std::string> frames;
    for (int i = 1; i < count; ++i) frames.push_back(describedFrame(addresses[static_cast<std::size_t>(i)]));
    return frames;
}

// On Linux the main thread's id equals the process id.
bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

} // namespace muvelo::platform::system
