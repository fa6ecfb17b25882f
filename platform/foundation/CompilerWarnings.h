#pragma once

// Where g++ 12's optimiser reports a fault in code it inlined from the standard library that cannot
// happen (its known false positives on vectors that grow and on std::optional and std::variant values it
// takes for unset), those warnings are turned off around that code alone, so that the product's build,
// where any other warning fails it, still holds:
//
//   MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Warray-bounds")
//   out.insert(out.end(), more.begin(), more.end());
//   MUVELO_GCC12_WARNINGS_POP
//
// Other compilers, which do not know all of those warnings, see the code alone.

#if defined(__GNUC__) && !defined(__clang__)
#define MUVELO_GCC12_PRAGMA(text) _Pragma(#text)
#define MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_PRAGMA(GCC diagnostic push)
#define MUVELO_GCC12_IGNORE(warning) MUVELO_GCC12_PRAGMA(GCC diagnostic ignored warning)
#define MUVELO_GCC12_WARNINGS_POP MUVELO_GCC12_PRAGMA(GCC diagnostic pop)
#else
#define MUVELO_GCC12_WARNINGS_PUSH
#define MUVELO_GCC12_IGNORE(warning)
#define MUVELO_GCC12_WARNINGS_POP
#endif
