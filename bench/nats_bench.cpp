// nats_bench - libnats's own throughput and one-way time on this machine,
// the floors the bridge's figures are set against (bridge_bench prints the
// same rows in its own run).
//
//   build/bin/nats_bench [--quick]
//
// Starts nats-server (one, then a cluster of three) on free ports of
// 127.0.0.1 in a temporary folder and prints, per message size (200 bytes:
// one small message; 32 KiB: the bridge's largest frame):
//   rate       messages/s and MB/s, publish start -> last received, from a
//              publisher to a subscriber on another connection
//   one-way    median and p99 of publish -> subscriber callback, one message
//              at a time, sent at once by the client
// on one server and across a route of the cluster (publisher on n1,
// subscriber on n2). --quick: a tenth of the counts.
// bench-link: PkgConfig::NATS PkgConfig::HTTPLIB
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "../tests/support/nats_cluster.h"
#include "bench_options.h"
#include "nats_measure.h"

namespace {

void PrintRows(const char* where, const std::string& pub, const std::string& sub, bool quick) {
    struct Size {
        size_t bytes;
        long count;
        const char* name;
    };
    const Size sizes[] = {{200, quick ? 50'000 : 500'000, "200 B"},
                          {32 * 1024, quick ? 3'000 : 30'000, "32 KiB"}};
    const int samples = quick ? 300 : 3000;
    for (const Size& size : sizes) {
        const natsbench::RateResult r = natsbench::MeasureRate(pub, sub, size.bytes, size.count);
        std::printf("%-14s %-7s rate     %12.0f msg/s %9.1f MB/s   (%ld of %ld received)\n", where,
                    size.name, r.msgs_per_s(), r.bytes_per_s(size.bytes) / 1e6, r.received,
                    r.sent);
    }
    for (const Size& size : sizes) {
        std::vector<double> t = natsbench::MeasureOneWay(pub, sub, size.bytes, samples);
        const size_t got = t.size();
        const double median = natsbench::Quantile(t, 0.5), p99 = natsbench::Quantile(t, 0.99);
        std::printf("%-14s %-7s one-way  %9.1f us median %9.1f us p99   (%zu of %d arrived)\n",
                    where, size.name, median, p99, got, samples);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    const int done = benchopt::ReadQuickOption(
        argc, argv, "nats_bench",
        "NATS's own rate and one-way time at 200 B and 32 KiB, one server and\n"
        "across a cluster route; --quick runs a tenth of the counts.\n",
        &quick);
    if (done >= 0) return done;
    char pattern[] = "/tmp/nats-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("nats_bench: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    int rc = 0;
    {
        std::filesystem::create_directories(dir + "/one");
        testsupport::NatsCluster one(dir + "/one", 1);
        if (!one.Start()) {
            std::fprintf(stderr, "nats_bench: nats-server did not start (%s)\n%s", dir.c_str(),
                         one.log(0).c_str());
            return 1;
        }
        PrintRows("one server", one.url(0), one.url(0), quick);
    }
    {
        std::filesystem::create_directories(dir + "/three");
        testsupport::NatsCluster three(dir + "/three", 3);
        if (three.Start()) {
            PrintRows("across route", three.url(0), three.url(1), quick);
        } else {
            std::fprintf(stderr, "nats_bench: the cluster did not form (%s)\n", dir.c_str());
            rc = 1;
        }
    }
    if (rc == 0) std::filesystem::remove_all(dir);
    return rc;
}
