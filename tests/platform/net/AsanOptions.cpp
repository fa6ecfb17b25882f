// asio picks its allocator (aligned_alloc or operator new) by whether a standard header came before
// its first include, so translation units of the program differ; the mismatch is harmless with glibc.
// Remove once every target defines the same choice.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0:fast_unwind_on_malloc=0"; }

// OpenSSL keeps an error queue and random generators per thread, freed when the thread stops; the
// shared executor's threads run until exit, so these are still held then. The suppressions need
// whole stacks through libcrypto, hence the slow unwinder.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ERR_clear_error\nleak:ERR_set_mark\nleak:ERR_get_state\nleak:RAND_get0_public\nleak:RAND_get0_private\n";
}
