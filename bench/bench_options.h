// bench_options.h - the command line shared by the benches: [--quick].
//
// ReadQuickOption sets *quick on "--quick", prints NAME's usage and ABOUT on
// "--help", and refuses any other word naming it. It returns -1 when the
// bench should run, else the code main should exit with (0 help, 2 refused).
#pragma once

#include <cstdio>
#include <cstring>

namespace benchopt {

inline int ReadQuickOption(int argc, char** argv, const char* name, const char* about,
                           bool* quick) {
    *quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            *quick = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: %s [--quick]\n%s", name, about);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown option %s (try --help)\n", name, argv[i]);
            return 2;
        }
    }
    return -1;
}

}  // namespace benchopt
