// The race build's only suppression. An exception object travels between threads through an
// exception_ptr whose reference count lives in libstdc++, which is not built with ThreadSanitizer:
// the count's atomics are invisible to it, so freeing the object on one thread after another read
// it looks like a race although the count orders the two.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
