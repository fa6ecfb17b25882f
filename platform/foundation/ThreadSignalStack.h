#pragma once

namespace muvelo::platform {

// Gives the calling thread a signal stack of its own, kept until the thread ends. The kernel keeps
// one alternate stack per thread: a fatal-signal handler that runs on one (SA_ONSTACK) still runs
// after a stack overflow only on a thread that has one. Does nothing when the thread has one already.
void giveThreadSignalStack();

} // namespace muvelo::platform
