// main.cpp - kxgraph, the graphics task "GRAPH" with its web viewer.
//
// Registers with the kernel as "GRAPH", reads the graph objects of the chart
// server's CT file, serves the viewer on 127.0.0.1 (another address only when
// --bind says so), over HTTPS with --tls-cert and --tls-key, and runs the
// kernel loop until a stop request, SIGINT or SIGTERM. Prints
// "viewer: http://HOST:PORT/" (https://) once the viewer listens.
// Exit codes: 0 after a stop, 1 when the task cannot start.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "kernel_side.h"
#include "access.h"
#include "tls.h"
#include "log.h"
#include "routes.h"
#include "duoplot_version.h"

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    kxgraph::GraphState state;
    kxgraph::GraphOptions& o = state.options;
    CLI::App app{"kxgraph: the graphics task GRAPH with a live web viewer of the chart server's charts"};
    app.add_option("--port", o.port, "viewer port (0: any free port)")->check(CLI::Range(0, 65535));
    app.add_option("--bind", o.bind, "viewer address; other than 127.0.0.1 exposes the viewer to the network");
    app.add_option("--ct", o.ct_path, "the chart server's CT file (default KXAPP/KXDOMAIN/ct/duoplot.ct)");
    app.add_option("--global", o.global_path, "the domain's global table (default KXAPP/kxdomain/ct/global.ct)");
    app.add_option("--divisor", o.divisor, "the chart server's pan and zoom divisor (its option -p)")
        ->check(CLI::Range(1, 10000));
    app.add_option("--stream-grace", o.stream_grace,
                   "seconds a display may be without its event stream before it is reset")
        ->check(CLI::Range(0.5, 600.0));
    app.add_option("--server-task", o.server_task, "kernel task name of the chart server");
    app.add_flag("--verbose", o.verbose, "log every command posted");
    app.add_option("--token-file", o.token_file,
                   "file of the operator token, new at every start, readable by this user only "
                   "(default: a file per port under $XDG_RUNTIME_DIR/kxgraph or ~/.local/state/kxgraph)");
    app.add_flag("--read-only", o.read_only, "no page may operate the charts (kiosks); watching as usual");
    auto* cert = app.add_option("--tls-cert", o.tls_cert,
                                "serve HTTPS only, with this PEM certificate (chain); needs --tls-key");
    auto* key = app.add_option("--tls-key", o.tls_key, "the PEM private key of --tls-cert, without a pass phrase");
    cert->needs(key);
    key->needs(cert);
    app.add_option("--record", o.record_path,
                   "append every draw message received to FILE (u16 length, then the message)");
    app.set_version_flag("--version", std::string("kxgraph ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);
    // SIGINT and SIGTERM are taken by one thread of their own (every other
    // thread blocks them), which wakes the kernel loop out of its wait. They
    // are handled before the address is printed: whoever started the
    // program may stop it as soon as it reads that line.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t stop_signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread signals([&state, stop_signals] {
        int signal = 0;
        if (sigwait(&stop_signals, &signal) == 0) kxgraph::RequestGraphStop(state);
    });
    // A stop request is harmless once the task has stopped: the thread ends on one.
    auto end_signal_thread = [&signals] {
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    };

    std::string error;
    kxgraph::TlsServerPtr tls;
    if (!o.tls_cert.empty()) {
        std::string warning;
        tls = kxgraph::LoadTls(o.tls_cert, o.tls_key, error, warning);
        if (!tls) {
            kxgraph::Log("%s", error.c_str());
            end_signal_thread();
            return 1;
        }
        if (!warning.empty()) kxgraph::Log("warning: %s", warning.c_str());
    }
    if (!kxgraph::StartGraphTask(state, error)) {
        kxgraph::Log("%s", error.c_str());
        end_signal_thread();
        return 1;
    }

    kxgraph::GatedServer server;
    kxgraph::SetUpViewer(server, state);
    kxgraph::HttpGate gate(server, kxgraph::ViewerGateLimits());
    gate.UseTls(tls.get());
    const int port = gate.Listen(o.bind, o.port, error);
    if (port < 0) {
        kxgraph::Log("%s", error.c_str());
        kxgraph::StopGraphTask(state);
        end_signal_thread();
        return 1;
    }
    state.access.loopback = kxgraph::IsLoopbackName(o.bind);
    state.access.read_only = o.read_only;
    if (!kxgraph::CreateTokenFile(state.access, o.token_file.empty() ? kxgraph::DefaultTokenFile(port) : o.token_file,
                                  error)) {
        kxgraph::Log("%s", error.c_str());
        kxgraph::StopGraphTask(state);
        end_signal_thread();
        return 1;
    }
    // The path only: the output is captured into logs, the token never is.
    kxgraph::Log("operator token file: %s (open the viewer as URL#token=TOKEN to operate)",
                 state.access.token_file.c_str());
    if (!state.access.loopback && !tls) {
        kxgraph::Log("the viewer listens on %s: watching and operating need the operator token; give it "
                     "--tls-cert and --tls-key, or put a TLS reverse proxy in front of it (docs/viewer.md)",
                     o.bind.c_str());
    } else if (!state.access.loopback) {
        kxgraph::Log("the viewer listens on %s over HTTPS: watching and operating need the operator token",
                     o.bind.c_str());
    }
    if (o.read_only) kxgraph::Log("read-only: no page may operate the charts");
    std::thread http([&gate] { gate.Run(); });
    // The address is printed once the gate serves: a stop at any later
    // moment ends the program.
    while (!gate.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string url = std::string(tls ? "https://" : "http://") + o.bind + ":" + std::to_string(port) + "/";
    std::printf("viewer: %s\n", url.c_str());
    kxgraph::WriteTaskMessage(state, "viewer at " + url);
    std::fflush(stdout);

    kxgraph::RunGraphTask(state);
    kxgraph::StopGraphTask(state);
    gate.Stop();
    http.join();
    kxgraph::RemoveTokenFile(state.access);
    kxgraph::Log("stopped");
    end_signal_thread();
    return state.kernel_lost ? 1 : 0;  // a lost kernel is a failure, not a requested stop
}
