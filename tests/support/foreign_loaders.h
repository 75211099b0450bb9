// foreign_loaders.h - whether programs built outside this tree (python3
// through ctypes, an out-of-tree task) can load this build's libkxkernel.so.
// A library built with AddressSanitizer needs the sanitizer's runtime loaded
// first, which such programs do not have: tests that run them are skipped in
// the sanitizer tree and run in the normal build.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForeignProgramsLoadTheLibrary = false;
#else
inline constexpr bool kForeignProgramsLoadTheLibrary = true;
#endif

#define SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY()                                           \
    do {                                                                                         \
        if (!kForeignProgramsLoadTheLibrary)                                                     \
            GTEST_SKIP() << "a program built outside this tree cannot load a sanitizer build's " \
                            "libkxkernel.so; this test runs in the normal build";                \
    } while (0)
