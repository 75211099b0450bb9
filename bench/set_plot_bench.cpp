// set_plot_bench: the C API's side of the set round trip, against a running
// kernel (KXKERNEL_SOCKET) and chart server: write N X values and N Y values,
// the count, force the set trigger, wait for the done tag; ROUNDS times.
// Prints the median and the minimum in microseconds. The Python package's
// bench (bench/python_set_plot_bench.py) runs it beside its own loop.
//   set_plot_bench N ROUNDS X_TAG Y_TAG COUNT_TAG TRIGGER_TAG DONE_TAG
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kxkernel.h"

namespace {

bool ParseTag(const char* text, TagRef* tag) {
    unsigned type = 0, index = 0;
    if (std::sscanf(text, "%u:%u", &type, &index) != 2 || type > 5 || index > 0xFFFF) return false;
    *tag = {static_cast<uint16_t>(type), static_cast<uint16_t>(index)};
    return true;
}

std::vector<TagRef> Array(TagRef first, int n) {
    std::vector<TagRef> tags(n);
    for (int i = 0; i < n; ++i) tags[i] = {first.type, static_cast<uint16_t>(first.index + i)};
    return tags;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "--version")) {
        std::puts("set_plot_bench N ROUNDS X_TAG Y_TAG COUNT_TAG TRIGGER_TAG DONE_TAG");
        return 0;
    }
    TagRef x{}, y{}, count{}, trigger{}, done{};
    if (argc != 8 || !ParseTag(argv[3], &x) || !ParseTag(argv[4], &y) || !ParseTag(argv[5], &count) ||
        !ParseTag(argv[6], &trigger) || !ParseTag(argv[7], &done)) {
        std::fprintf(stderr, "usage: set_plot_bench N ROUNDS X_TAG Y_TAG COUNT_TAG TRIGGER_TAG DONE_TAG\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const int rounds = std::atoi(argv[2]);
    if (n <= 0 || n > 32767 || rounds <= 0) {
        std::fprintf(stderr, "set_plot_bench: N must be 1..32767 and ROUNDS positive\n");
        return 2;
    }
    const int16_t id = rt_register("CSETBENCH", "set round trip bench", nullptr, nullptr, nullptr);
    if (id < 0) {
        std::fprintf(stderr, "set_plot_bench: cannot register (error %d)\n", rt_errno(id));
        return 1;
    }
    const std::vector<TagRef> xs = Array(x, n), ys = Array(y, n);
    std::vector<double> xv(n), yv(n);
    for (int i = 0; i < n; ++i) {
        xv[i] = 100.0 * i / (n > 1 ? n - 1 : 1);
        yv[i] = 50.0 + 10.0 * ((i % 100) / 100.0);
    }
    std::vector<double> micros;
    const int16_t count_value = static_cast<int16_t>(n), one = 1;
    unsigned char area[24];
    uint32_t index = 0;
    int rc = 0;
    for (int r = 0; r < rounds && rc == 0; ++r) {
        while (rt_change_read(id, &done, 1, &(index = 0), area) == 0) {
        }
        const auto start = std::chrono::steady_clock::now();
        rc |= rt_write(id, xs.data(), n, xv.data());
        rc |= rt_write(id, ys.data(), n, yv.data());
        rc |= rt_write(id, &count, 1, &count_value);
        rc |= rt_forced_write(id, &trigger, 1, &one);
        rc |= rt_change_wait(id, &done, 1, &(index = 0), area);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    rt_exit(id);
    if (rc != 0) {
        std::fprintf(stderr, "set_plot_bench: a kernel call failed\n");
        return 1;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("median_us %.1f min_us %.1f\n", micros[micros.size() / 2], micros.front());
    return 0;
}
